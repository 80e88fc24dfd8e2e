#!/usr/bin/env bash
# Builds a static Windows libpng (1.6.34, with libpng's own full
# configuration, against Debian's MinGW zlib) for the Windows build of
# shrinkdir, which decodes every result with it, and prints the directory it
# is installed in (include/ and lib/). Cached: a second call only prints it.
#   scripts/build-libpng-windows.sh [OUTPUT_DIR]   default build/tools/libpng-1.6.34-windows
#
# The source is the copy of libpng inside the OptiPNG release tarball that
# scripts/build-optipng-windows.sh builds optipng.exe from (unpack_optipng_source
# in common.sh): one pinned download serves both. optipng builds that libpng
# with a configuration of its own that leaves out the decoding transforms; this
# build uses libpng's standard one (scripts/pnglibconf.h.prebuilt).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"

out=${1:-$root/build/tools/libpng-1.6.34-windows}
library=$out/lib/libpng.a

if [ -f "$library" ] && [ "$(cat "$out/source.sha256" 2>/dev/null)" = "$OPTIPNG_SOURCE_SHA256" ]; then
  echo "$out"
  exit 0
fi

install_missing gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unpack_optipng_source "$scratch"
source_dir=$scratch/optipng-0.7.7/src/libpng
(
  cd "$source_dir"
  cp scripts/pnglibconf.h.prebuilt pnglibconf.h
  objects=()
  for unit in png pngerror pngget pngmem pngpread pngread pngrio pngrtran pngrutil pngset \
    pngtrans pngwio pngwrite pngwtran pngwutil; do
    x86_64-w64-mingw32-gcc-posix -O2 -I/usr/x86_64-w64-mingw32/include -c "$unit.c" -o "$unit.o"
    objects+=("$unit.o")
  done
  x86_64-w64-mingw32-ar rcs libpng.a "${objects[@]}"
) >"$scratch/build.log" 2>&1 || {
  cat "$scratch/build.log" >&2
  echo "building libpng for Windows failed" >&2
  exit 1
}

rm -rf "$out"
mkdir -p "$out/include" "$out/lib"
cp "$source_dir"/png.h "$source_dir"/pngconf.h "$source_dir"/pnglibconf.h "$out/include/"
cp "$source_dir/LICENSE" "$out/"
cp "$source_dir/libpng.a" "$library"
echo "$OPTIPNG_SOURCE_SHA256" >"$out/source.sha256"
echo "$out"
