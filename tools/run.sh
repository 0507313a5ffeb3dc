#!/usr/bin/env bash
# The run command: installs what is missing (Qt included), builds the desktop
# window and starts it.
#   bash tools/run.sh [window arguments...]          on a desktop
#   bash tools/run.sh --xvfb [window arguments...]   without one, on a virtual
#                                                    X server (xvfb-run)
# The Kraken endpoints may be pointed elsewhere (a local gateway, the test
# servers) with ZEL_KRAKEN_WS_URL, ZEL_KRAKEN_WS_AUTH_URL, ZEL_KRAKEN_REST_URL,
# ZEL_KRAKEN_FUTURES_WS_URL, ZEL_KRAKEN_FUTURES_REST_URL and ZEL_CA_FILE.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
XVFB=0
if [[ ${1:-} == --xvfb ]]; then
  XVFB=1
  shift
fi
if ((XVFB == 0)) && [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} && -z ${QT_QPA_PLATFORM:-} ]]; then
  echo "run.sh: no display (DISPLAY is not set): the window needs a desktop; to run it headless use: bash tools/run.sh --xvfb" >&2
  exit 1
fi
trap 'echo "run.sh: FAILED at step: $CURRENT" >&2' ERR
CURRENT="install dependencies"
bash tools/deps.sh demo
CURRENT="build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_DEMO=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target zelwindow
CURRENT="start the window"
if ((XVFB)); then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" build/release/tools/zelwindow "$@"
fi
exec build/release/tools/zelwindow "$@"
