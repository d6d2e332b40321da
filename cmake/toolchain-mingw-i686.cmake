# Cross-compiles for 32-bit Windows with Debian's MinGW-w64 (posix thread model); tests run
# under the 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMDP_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
find_program(CMDP_WINE NAMES wine REQUIRED)
# Every test runs in the 32-bit prefix that scripts/wine-env.sh picks (CMDP_WINEPREFIX, else one
# under the user's cache), whether or not the shell that runs ctest has sourced that script;
# scripts/wine-run.sh also retries a test listing that Wine left hanging.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
