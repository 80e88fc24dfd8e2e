#!/usr/bin/env bash
# Builds a Windows optipng.exe (OptiPNG 0.7.7, static, against Debian's MinGW
# zlib) for the Windows tests, and prints its path. Cached: a second call
# only prints the path.
#   scripts/build-optipng-windows.sh [OUTPUT_DIR]   default build/tools/optipng-0.7.7-windows
#
# The source is the OptiPNG release tarball that the npm package
# optipng-bin@9.0.0 ships (unpack_optipng_source in common.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"

out=${1:-$root/build/tools/optipng-0.7.7-windows}
source_sha256=$OPTIPNG_SOURCE_SHA256
program=$out/optipng.exe

# The stamp names the source the program was built from; it is written last.
if [ -f "$program" ] && [ "$(cat "$out/source.sha256" 2>/dev/null)" = "$source_sha256" ]; then
  echo "$program"
  exit 0
fi

install_missing make gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unpack_optipng_source "$scratch"

# No CHOST: the bundled zlib's configure stops on it, and Debian's zlib is
# used in its place anyway, which makes the output byte for byte that of
# Debian's own optipng 0.7.7.
(
  cd "$scratch/optipng-0.7.7"
  CC=x86_64-w64-mingw32-gcc AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
    CFLAGS=-O2 LDFLAGS="-s -static" CPPFLAGS=-I/usr/x86_64-w64-mingw32/include \
    ./configure -with-system-zlib
  make -j"$(nproc)" EXEEXT=.exe
) >"$scratch/build.log" 2>&1 || {
  cat "$scratch/build.log" >&2
  echo "building optipng.exe failed" >&2
  exit 1
}

mkdir -p "$out"
rm -f "$out/source.sha256"
cp "$scratch/optipng-0.7.7/src/optipng/optipng.exe" "$program.new"
mv "$program.new" "$program"
echo "$source_sha256" >"$out/source.sha256"
echo "$program"
