import { render } from 'preact';
import { App } from './App';
import { live, tokens } from './state';
import './style.css';

if (tokens.get()) live.start();
render(<App />, document.getElementById('app')!);
