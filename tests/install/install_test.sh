#!/usr/bin/env bash
# Installs the build into a prefix under the build directory, checks that the
# installed headers are exactly the public ones, then configures, builds and
# runs a small program against the package with find_package(zelWebSockets).
#
#   install_test.sh SOURCE_DIR BUILD_DIR CXX_COMPILER BUILD_TYPE SANITIZE CHECK_HEADERS(ON|OFF)
#
# SANITIZE (e.g. address,undefined; may be empty) is the build's own: a
# program linking sanitized static libraries is built with the same flags.
set -Eeuo pipefail
src=$1 build=$2 cxx=$3 type=$4 sanitize=$5 check_headers=$6
work=$build/tests/install-check
prefix=$work/prefix
consumer=$work/consumer

fail() { echo "install_test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" --component zelWebSockets >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install failed"; }

# The installed headers are the layers' public ones (<layer>/include/), no
# more, no fewer: nothing from src/, tests/ or tools/.
public=$(cd "$src" && for d in */include; do (cd "$d" && find . -type f); done | sort)
installed=$(cd "$prefix/include" && find . -type f | sort)
if [[ $public != "$installed" ]]; then
  diff <(echo "$public") <(echo "$installed") >&2 || true
  fail "the installed headers (>) differ from the public headers (<)"
fi
stray=$(cd "$prefix" && find . -path ./include -prune -o -type f \( -name '*.h' -o -name '*.hpp' \) -print)
[[ -z $stray ]] || fail "headers installed outside include/: $stray"

flags=""
if [[ -n $sanitize ]]; then flags="-fsanitize=$sanitize -fno-omit-frame-pointer -fno-sanitize-recover=all"; fi
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
headers=""
if [[ $check_headers == ON ]]; then headers=$prefix/include; fi

# Only the prefix may provide the package: no registry, no build tree.
cmake -S "$src/tests/install" -B "$consumer" -G Ninja "${launcher[@]}" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$type" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DZEL_CHECK_HEADERS="$headers" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring against the installed package failed"; }
grep -q "zelWebSockets_DIR:PATH=$prefix/" "$consumer/CMakeCache.txt" ||
  fail "find_package(zelWebSockets) did not take the package from $prefix"
cmake --build "$consumer" -j 2 || fail "building against the installed package failed"
"$consumer/zel_install_check"
