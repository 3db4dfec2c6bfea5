# The Windows build with a second compiler: Debian's clang targeting mingw-w64,
# with the mingw-w64 headers and GCC's libstdc++ (posix threads) as the first
# build uses, and lld. Its warnings differ from GCC's and come closer to those
# of Microsoft's compiler that a Flutter app's build applies to the plugin.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw_gcc /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_SYSROOT /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Clang does not find GCC's mingw-w64 libstdc++ by itself (its folder is named
# "12-posix"), and would otherwise fall back to the host's headers. GCC's
# libstdc++ keeps its thread-locals in emulated TLS; clang's code must look for
# them there too.
set(CMAKE_CXX_FLAGS_INIT
    "-femulated-tls -isystem ${_mingw_gcc}/include/c++ -isystem ${_mingw_gcc}/include/c++/x86_64-w64-mingw32 -isystem ${_mingw_gcc}/include/c++/backward")
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -Wno-unused-command-line-argument ${CMAKE_CXX_FLAGS_INIT}")
# Static runtime as in the first build, with the static winpthreads that
# libstdc++'s threads need and clang's driver does not add itself (lld finds
# what later objects need in archives named before them).
set(_norvane_link "-fuse-ld=lld -static -L${_mingw_gcc} -Wl,-Bstatic -lstdc++ -lpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_norvane_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_norvane_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_norvane_link}")
