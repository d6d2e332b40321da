# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread model); tests run
# under the 64-bit Wine, in a WoW64 prefix of the project's own (which runs 32-bit programs too).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMDP_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
# The 64-bit loader, which the tests run under (scripts/wine-env.sh).
find_program(CMDP_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(CMDP_WINE NAMES wine64 REQUIRED)
# Every test runs in the 64-bit prefix that scripts/wine-env.sh picks for CMDP_WINE_ARCH=win64
# (CMDP_WINE64PREFIX, else one under the user's cache); see toolchain-mingw-i686.cmake.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine64-run.sh)
