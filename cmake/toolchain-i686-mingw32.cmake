# Cross build for 32-bit Windows with MinGW-w64. The -posix compilers are the
# ones with std::thread/std::mutex, which GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QVT_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QVT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QVT_MINGW_PREFIX}-windres)
set(CMAKE_AR ${QVT_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QVT_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QVT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every .exe must run on its own: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# SSE2 for the codec's vector paths (every x86 processor since 2003 has it, and
# Windows 8 and later require it). Floating point stays on the x87 unit, as
# without the flag, so the encoder's estimates and choices do not change.
set(CMAKE_C_FLAGS_INIT "-msse2")
set(CMAKE_CXX_FLAGS_INIT "-msse2")
