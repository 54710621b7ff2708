# Static link of the executable: libcurl's and libarchive's own dependencies, as their pkg-config
# files list them, from Debian's static archives, attached to the two libraries so that they
# follow them on the link line. What curl can reach only for other protocols or features the
# gateway never uses is replaced by stand-ins that fail (static_stubs.cpp): Kerberos, OpenLDAP,
# librtmp and libssh2 (transfers are HTTP and HTTPS only), libidn2 with libunistring (ASCII host
# names), libpsl (no cookies), brotli and zstd (no Accept-Encoding); together about 1 MB. So are
# SQLite's full-text search and R*Tree modules (no such tables in the schema), 0.3 MB.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZZ_STATIC_DEPS REQUIRED libcurl libarchive)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)

set(zz_static_libs)
set(zz_static_missing)
foreach(lib IN LISTS ZZ_STATIC_DEPS_STATIC_LIBRARIES)
  if(lib MATCHES "^(curl|archive|gssapi_krb5|ldap|lber|rtmp|ssh2|idn2|psl|brotlidec|zstd)$")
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
# Listed twice: libcurl's dependencies and libarchive's refer to each other (zlib, OpenSSL).
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${zz_static_libs} ${zz_static_libs})
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${zz_static_libs})
