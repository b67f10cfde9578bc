# Cross-compiling for Windows x64 with mingw-w64 (the POSIX threads variant,
# which std::thread and std::mutex need). Everything links statically, so the
# programs need no DLLs beside the system's own.
#
#   HALVORAN_WIN_PREFIX   where the cross-built OpenSSL, curl and RE2 live
#   HALVORAN_WIN_HEADERS  a directory holding only the host's header-only
#                         libraries (boost/, nlohmann/), linked in by the
#                         build script
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# Tests and test discovery run the programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

set(HALVORAN_WIN_PREFIX "" CACHE PATH "Prefix of the cross-built libraries")
set(HALVORAN_WIN_HEADERS "" CACHE PATH "Directory of header-only libraries for the target")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVORAN_WIN_PREFIX HALVORAN_WIN_HEADERS)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${HALVORAN_WIN_PREFIX} ${HALVORAN_WIN_HEADERS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${HALVORAN_WIN_PREFIX})

# pkg-config must see only the cross-built libraries, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${HALVORAN_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 APIs; static runtime.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Coroutine frames and Asio's templates make large objects.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

# System import libraries that the static OpenSSL, curl, Boost.Asio and the
# platform layer need; they close every link line, after all static libraries.
set(CMAKE_C_STANDARD_LIBRARIES
    "-lws2_32 -lmswsock -liphlpapi -lcrypt32 -lsecur32 -lbcrypt -lncrypt -ladvapi32 -luser32 -lshell32 -lole32"
    CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}" CACHE STRING "")
