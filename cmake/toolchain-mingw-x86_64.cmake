# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread model). It describes the
# compiler only: how the tests run (under the 64-bit Wine) is the tests' own CMake's business.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMDP_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
