#!/usr/bin/env bash
# Installs the build into a prefix under the build directory, checks that the
# installed headers are exactly the public ones and that the package names
# none of the build's internal targets, then builds and runs a small program
# against the package twice: with find_package(zelWebSockets) and with
# pkg-config. With SHARED=ON the layers are also built as shared libraries
# (a build of the libraries only, in a directory of its own), installed, and
# the same two programs are built and run against them.
#
#   install_test.sh SOURCE_DIR BUILD_DIR CXX_COMPILER BUILD_TYPE SANITIZE CHECK_HEADERS(ON|OFF) [SHARED(ON|OFF)]
#
# SANITIZE (e.g. address,undefined; may be empty) is the build's own: a
# program linking sanitized static libraries is built with the same flags.
# CHECK_HEADERS=ON also compiles each installed header on its own and the
# complete examples of the guides (docs/*.md) against the package.
set -Eeuo pipefail
src=$1 build=$2 cxx=$3 type=$4 sanitize=$5 check_headers=$6 shared=${7:-OFF}
work=$build/tests/install-check
# Kept between runs, so that a run rebuilds only what changed.
shared_build=$build/tests/install-shared-build

fail() { echo "install_test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"

flags=""
if [[ -n $sanitize ]]; then flags="-fsanitize=$sanitize -fno-omit-frame-pointer -fno-sanitize-recover=all"; fi
launcher=()
compile=("$cxx")
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  compile=(ccache "$cxx")
fi

# install_package BUILD PREFIX: installs the library component, checks what
# the package holds and prints its version.
install_package() {
  local from=$1 prefix=$2
  cmake --install "$from" --prefix "$prefix" --component zelWebSockets >"$prefix.install.log" ||
    { cat "$prefix.install.log" >&2; fail "cmake --install $from failed"; }

  # The installed headers are the layers' public ones (<layer>/include/), no
  # more, no fewer: nothing from src/, tests/ or tools/.
  local public installed stray
  public=$(cd "$src" && for d in */include; do (cd "$d" && find . -type f); done | sort)
  installed=$(cd "$prefix/include" && find . -type f | sort)
  if [[ $public != "$installed" ]]; then
    diff <(echo "$public") <(echo "$installed") >&2 || true
    fail "the installed headers (>) differ from the public headers (<)"
  fi
  stray=$(cd "$prefix" && find . -path ./include -prune -o -type f \( -name '*.h' -o -name '*.hpp' \) -print)
  [[ -z $stray ]] || fail "headers installed outside include/: $stray"

  # The build's warnings target is not part of the package.
  if grep -rl "zel_warnings\|LINK_ONLY:>" "$prefix/lib/cmake/zelWebSockets" >&2; then
    fail "the exported targets above name the build's internal zel_warnings"
  fi
  # One pkg-config file per library, at the package's version.
  local lib name version
  version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$prefix/lib/cmake/zelWebSockets/zelWebSocketsConfigVersion.cmake")
  [[ -n $version ]] || fail "no version in the installed CMake package"
  for lib in "$prefix"/lib/libzel*.a "$prefix"/lib/libzel*.so; do
    [[ -e $lib ]] || continue
    name=$(basename "$lib")
    name=${name#lib}
    name=${name%%.*}
    [[ -f $prefix/lib/pkgconfig/$name.pc ]] || fail "$name has no pkg-config file"
    [[ $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion "$name") == "$version" ]] ||
      fail "$name.pc does not carry the version $version"
  done
  echo "$version"
}

# consumers PREFIX DIR CHECK_HEADERS: builds and runs tests/install/main.cpp
# against PREFIX with find_package and with pkg-config.
consumers() {
  local prefix=$1 dir=$2 headers="" examples=""
  if [[ $3 == ON ]]; then
    headers=$prefix/include
    examples=$dir/examples
    extract_examples "$examples"
  fi
  local consumer=$dir/cmake
  # Only the prefix may provide the package: no registry, no build tree.
  cmake -S "$src/tests/install" -B "$consumer" -G Ninja "${launcher[@]}" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DZEL_CHECK_HEADERS="$headers" -DZEL_CHECK_EXAMPLES="$examples" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; fail "configuring against the installed package failed"; }
  grep -q "zelWebSockets_DIR:PATH=$prefix/" "$consumer/CMakeCache.txt" ||
    fail "find_package(zelWebSockets) did not take the package from $prefix"
  cmake --build "$consumer" -j 2 || fail "building against the installed package ($prefix) failed"
  "$consumer/zel_install_check" || fail "the find_package program failed ($prefix)"

  # pkg-config: the flags it gives are all a compiler needs; the run path is
  # the one thing added (a prefix outside the loader's paths).
  local pc
  pc=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs zelcore) ||
    fail "pkg-config does not find zelcore in $prefix"
  # shellcheck disable=SC2086
  "${compile[@]}" -std=c++20 $flags "$src/tests/install/main.cpp" $pc -Wl,-rpath,"$prefix/lib" \
    -o "$dir/zel_install_check_pc" || fail "building with pkg-config ($pc) failed"
  "$dir/zel_install_check_pc" || fail "the pkg-config program failed ($prefix)"
}

# extract_examples DIR: each ```cpp block of docs/*.md that has a main()
# becomes DIR/<page>_<n>.cpp. Every guide page but the main one has one.
extract_examples() {
  local dir=$1 page name
  mkdir -p "$dir"
  for page in "$src"/docs/*.md; do
    [[ -e $page ]] || continue
    name=$(basename "$page" .md)
    awk -v out="$dir/${name}_" '
      /^```cpp[[:space:]]*$/ { inside = 1; text = ""; next }
      /^```[[:space:]]*$/ && inside {
        inside = 0
        if (text ~ /int main\(/) { n++; file = out n ".cpp"; printf "%s", text > file; close(file) }
        next
      }
      inside { text = text $0 "\n" }' "$page"
    [[ $name == index ]] || compgen -G "$dir/${name}_*.cpp" >/dev/null ||
      fail "docs/$name.md has no complete example (a cpp block with main)"
  done
}

# Static libraries: the build's own.
mkdir -p "$work/static"
version=$(install_package "$build" "$work/static/prefix")
consumers "$work/static/prefix" "$work/static" "$check_headers"

if [[ $shared == ON ]]; then
  # Shared libraries: the libraries alone, built as shared ones, without
  # optimisation or debug information (this checks the package, and a
  # compile at -O0 without -g takes about half the time).
  cmake -S "$src" -B "$shared_build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=None \
    -DBUILD_SHARED_LIBS=ON -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_TOOLS=OFF \
    -DZEL_BUILD_FUZZERS=OFF -DZEL_BUILD_DEMO=OFF >"$work/shared-configure.log" 2>&1 ||
    { cat "$work/shared-configure.log"; fail "configuring the shared libraries failed"; }
  cmake --build "$shared_build" -j 2 >"$work/shared-build.log" 2>&1 ||
    { cat "$work/shared-build.log"; fail "building the shared libraries failed"; }
  mkdir -p "$work/shared"
  prefix=$work/shared/prefix
  install_package "$shared_build" "$prefix" >/dev/null
  ! compgen -G "$prefix/lib/*.a" >/dev/null || fail "a shared build installed static libraries"

  # The SONAME carries the major and minor version: libzelcore.so.4.4.
  soversion=${version%.*}
  for lib in "$prefix"/lib/libzel*.so; do
    name=$(basename "$lib")
    soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname == "$name.$soversion" ]] || fail "$name has the SONAME '$soname', not $name.$soversion"
    [[ -f $prefix/lib/$name.$version && -L $prefix/lib/$soname ]] ||
      fail "$name is not installed as $name.$version with the link $soname"
  done
  consumers "$prefix" "$work/shared" OFF
  for program in cmake/zel_install_check zel_install_check_pc; do
    readelf -d "$work/shared/$program" | grep -q "NEEDED.*\[libzelcore.so.$soversion\]" ||
      fail "$program does not load libzelcore.so.$soversion"
  done
fi
kinds=static
[[ $shared != ON ]] || kinds="static and shared"
echo "install_test: $kinds libraries: the find_package and pkg-config programs ran"
