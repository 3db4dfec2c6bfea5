# nghttp2 as the target norvane_nghttp2. Natively Debian's libnghttp2-dev; for
# mingw-w64 the static library that scripts/lib/nghttp2_mingw.sh builds from
# Debian's source (NORVANE_NGHTTP2_DIR points elsewhere, e.g. an MSVC build).
if(TARGET norvane_nghttp2)
  return()
endif()
get_filename_component(_norvane_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(WIN32)
  set(NORVANE_NGHTTP2_DIR "${_norvane_root}/build/deps/nghttp2-1.52.0-mingw" CACHE PATH
      "Folder with include/nghttp2/nghttp2.h and lib/libnghttp2.a")
  if(NOT EXISTS "${NORVANE_NGHTTP2_DIR}/lib/libnghttp2.a")
    message(FATAL_ERROR "nghttp2 for mingw-w64 is missing in ${NORVANE_NGHTTP2_DIR}: run scripts/setup.sh")
  endif()
  add_library(norvane_nghttp2 STATIC IMPORTED GLOBAL)
  set_target_properties(norvane_nghttp2 PROPERTIES
    IMPORTED_LOCATION "${NORVANE_NGHTTP2_DIR}/lib/libnghttp2.a"
    INTERFACE_INCLUDE_DIRECTORIES "${NORVANE_NGHTTP2_DIR}/include"
    INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET GLOBAL libnghttp2)
  add_library(norvane_nghttp2 INTERFACE IMPORTED GLOBAL)
  target_link_libraries(norvane_nghttp2 INTERFACE PkgConfig::NGHTTP2)
endif()
