# What both MinGW-w64 toolchains share, for the target CMDP_MINGW_TRIPLE (set by the toolchain
# file that includes this): Debian's cross compilers of the posix thread model, the target's own
# headers and libraries, and a runtime linked in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${CMDP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CMDP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CMDP_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${CMDP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# libgcc, libstdc++ and winpthread are linked in, so that the binaries import system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
