#!/usr/bin/env bash
# Installs what the build, the tests or the demo need and is not there yet.
#   tools/deps.sh build|test|demo ...
# Idempotent and quick when nothing is missing; non-interactive; loud on failure.
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config ccache libssl-dev zlib1g-dev libcurl4-openssl-dev)
test_pkgs=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libboost-dev libwebsocketpp-dev
  openssl curl procps iproute2 nodejs npm python3-websockets
  tinyproxy dante-server microsocks libio-socket-socks-perl
  mosquitto mosquitto-clients rabbitmq-server python3-stomp)
demo_pkgs=(qt6-base-dev xvfb xauth)
test_pkgs+=(doxygen) # the docs target and its test
test_pkgs+=(python3-paho-mqtt) # the MQTT bench's Python comparison client

want=()
for group in "$@"; do
  case "$group" in
    build) want+=("${build_pkgs[@]}") ;;
    test) want+=("${build_pkgs[@]}" "${test_pkgs[@]}" "${demo_pkgs[@]}") ;; # the window's tests too
    demo) want+=("${build_pkgs[@]}" "${demo_pkgs[@]}") ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  # node and npm may come from outside Debian's packages on some images
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Drop duplicates while keeping the order.
if ((${#missing[@]})); then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "deps.sh: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) != 0 ]]; then SUDO="sudo"; fi
# Keep apt from starting the daemons it installs (tinyproxy, danted) on
# their default ports: the tests start their own on loopback.
# The file is removed however this script ends (failure, Ctrl-C included).
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q || { echo "deps.sh: apt-get update failed" >&2; exit 1; }
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" ||
  { echo "deps.sh: apt-get install failed for: ${missing[*]}" >&2; exit 1; }
