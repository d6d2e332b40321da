# Cross-compiles for 32-bit Windows with Debian's MinGW-w64 (posix thread model). It describes the
# compiler only: how the tests run (under Wine) is the tests' own CMake's business.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMDP_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
