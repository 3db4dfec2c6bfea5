# nghttp2 as the target norvane_nghttp2, always a static library (the plugin
# ships as one DLL and the service as one executable). Natively Debian's
# libnghttp2-dev; for mingw-w64 the static library that scripts/lib/nghttp2_mingw.sh
# builds from Debian's source; for Microsoft's compiler a static build named by
# NORVANE_NGHTTP2_DIR (nothing here can make one).
if(TARGET norvane_nghttp2)
  return()
endif()
get_filename_component(_norvane_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(MSVC)
  set(NORVANE_NGHTTP2_DIR "" CACHE PATH
      "Folder with include/nghttp2/nghttp2.h and lib/nghttp2_static.lib or lib/nghttp2.lib (static)")
  if(NORVANE_NGHTTP2_DIR)
    # nghttp2's own CMake build names its static library nghttp2_static.lib when
    # it also builds the DLL, nghttp2.lib otherwise.
    find_library(NORVANE_NGHTTP2_LIBRARY NAMES nghttp2_static nghttp2
                 PATHS "${NORVANE_NGHTTP2_DIR}/lib" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(NOT NORVANE_NGHTTP2_DIR OR NOT NORVANE_NGHTTP2_LIBRARY
     OR NOT EXISTS "${NORVANE_NGHTTP2_DIR}/include/nghttp2/nghttp2.h")
    message(FATAL_ERROR
      "nghttp2 for Microsoft's compiler not found (NORVANE_NGHTTP2_DIR=\"${NORVANE_NGHTTP2_DIR}\"). "
      "Build nghttp2's library statically with the same compiler (its CMake with "
      "-DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF, then --install) "
      "and pass -DNORVANE_NGHTTP2_DIR=<its install folder>, which holds "
      "include/nghttp2/nghttp2.h and lib/nghttp2.lib or lib/nghttp2_static.lib. See docs/msvc.md.")
  endif()
  set(_norvane_nghttp2_library "${NORVANE_NGHTTP2_LIBRARY}")
elseif(WIN32)
  set(NORVANE_NGHTTP2_DIR "${_norvane_root}/build/deps/nghttp2-1.52.0-mingw" CACHE PATH
      "Folder with include/nghttp2/nghttp2.h and lib/libnghttp2.a")
  if(NOT EXISTS "${NORVANE_NGHTTP2_DIR}/lib/libnghttp2.a")
    message(FATAL_ERROR "nghttp2 for mingw-w64 is missing in ${NORVANE_NGHTTP2_DIR}: run scripts/setup.sh")
  endif()
  set(_norvane_nghttp2_library "${NORVANE_NGHTTP2_DIR}/lib/libnghttp2.a")
endif()
if(WIN32)
  add_library(norvane_nghttp2 STATIC IMPORTED GLOBAL)
  set_target_properties(norvane_nghttp2 PROPERTIES
    IMPORTED_LOCATION "${_norvane_nghttp2_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${NORVANE_NGHTTP2_DIR}/include"
    INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET GLOBAL libnghttp2)
  add_library(norvane_nghttp2 INTERFACE IMPORTED GLOBAL)
  target_link_libraries(norvane_nghttp2 INTERFACE PkgConfig::NGHTTP2)
endif()
