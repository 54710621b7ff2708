# The time-zone names of the build machine's zone database (Debian's tzdata), compiled into the
# daemon for hosts that carry no zone files of their own (OpenWrt without its zoneinfo
# packages). Written to generated/web/zone_names.inc as one string literal, "\nName\n...\n".
set(ZZ_TZDATA "/usr/share/zoneinfo/tzdata.zi" CACHE FILEPATH "zic input file whose zone and link names are built in")
set(zone_names "")
if(EXISTS "${ZZ_TZDATA}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZZ_TZDATA}")
  file(STRINGS "${ZZ_TZDATA}" zone_lines REGEX "^[ZL] ")
  foreach(line IN LISTS zone_lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(GET fields 0 kind)
    if(kind STREQUAL "Z")
      list(GET fields 1 name)  # Z NAME ...
    else()
      list(GET fields 2 name)  # L TARGET NAME
    endif()
    list(APPEND zone_names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES zone_names)
  list(SORT zone_names)
else()
  message(WARNING "no ${ZZ_TZDATA} (Debian package tzdata): the daemon is built without zone names of its own")
endif()
set(zone_text "\"\\n\"\n")
foreach(name IN LISTS zone_names)
  string(APPEND zone_text "\"${name}\\n\"\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/web/zone_names.inc CONTENT "${zone_text}")
