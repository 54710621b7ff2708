// placeholder: the command runner goes here
