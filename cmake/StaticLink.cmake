# Static link of the executable: libarchive's and nettle's own dependencies, as their pkg-config
# files list them, from Debian's static archives, attached to the two libraries so that they
# follow them on the link line. SQLite's full-text search and R*Tree modules (no such tables in
# the schema) are replaced by stand-ins (static_stubs.cpp), 0.3 MB.
pkg_check_modules(ZZ_STATIC_DEPS REQUIRED libarchive hogweed)
find_package(LibArchive REQUIRED)

set(zz_static_libs)
set(zz_static_missing)
foreach(lib IN LISTS ZZ_STATIC_DEPS_STATIC_LIBRARIES)
  if(lib MATCHES "^(archive|hogweed|nettle)$")
    continue()
  elseif(lib MATCHES "^(dl|pthread|m)$")
    list(APPEND zz_static_libs ${lib})
    continue()
  endif()
  find_library(ZZ_STATIC_LIB_${lib} NAMES lib${lib}.a)
  if(ZZ_STATIC_LIB_${lib})
    list(APPEND zz_static_libs ${ZZ_STATIC_LIB_${lib}})
  else()
    list(APPEND zz_static_missing ${lib})
  endif()
endforeach()
if(zz_static_missing)
  list(REMOVE_DUPLICATES zz_static_missing)
  message(FATAL_ERROR "static link: no static archive for ${zz_static_missing} (install their -dev packages for this architecture)")
endif()

# Objects, linked into the executable itself: they come before every archive, so their symbols
# win over the archives' members instead of clashing with them.
add_library(static_stubs OBJECT ${CMAKE_CURRENT_LIST_DIR}/static_stubs.cpp)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES PkgConfig::NETTLE ${zz_static_libs})
set_property(TARGET PkgConfig::NETTLE APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${zz_static_libs})
