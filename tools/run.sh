#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts the program's
# main job. Until the desktop window lands this is the console demo.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
trap 'echo "run.sh: FAILED at step: $CURRENT" >&2' ERR
CURRENT="install dependencies"
bash tools/deps.sh build
CURRENT="build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target zeldemo
CURRENT="run the demo"
exec build/release/tools/zeldemo "$@"
