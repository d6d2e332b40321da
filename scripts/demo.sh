#!/usr/bin/env bash
# The main job in one command: builds the library, the host tool and the sample child (Linux),
# then plays the built-in moving pattern for a few seconds through a child process, saves one
# frame as a PNG and says where it is. A step that fails says so and shows its output.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
trap 'echo "demo: stopped: \"$BASH_COMMAND\" failed (exit $?)" >&2' ERR

./scripts/setup.sh --no-wine-prefix  # silent unless it installs something
cmdp_quietly demo-configure cmake --preset linux
cmdp_quietly demo-build cmake --build --preset linux -j "$(cmdp_build_jobs)" \
    --target cmdprocess cmdp_samplechild

mkdir -p out
png="$PWD/out/demo-frame.png"
rm -f "$png"
./build/linux/bin/cmdprocess play "pattern:320x240" --fps 30 --seconds 4 --save-frame 60 "$png"
echo
echo "The frame is in out/demo-frame.png"
