#!/usr/bin/env bash
# Builds the .deb from the release build (and the Windows .zip when that
# build exists) and checks them: lintian -I --pedantic finds no tag at all
# in the .deb, its program is stripped, hardened and runs from a scratch
# root on the bundled samples, its man page renders, and its bash
# completion completes; the .zip holds the Windows README.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" >/dev/null
(cd build/release && cpack -G DEB -B package >/dev/null)
deb=$(ls build/release/package/shrinkdir_*.deb)
echo "package: $deb ($(stat -c %s "$deb") bytes)"
depends=$(dpkg-deb -f "$deb" Depends)
# optipng by hand; libpng (the pixel check) and libcrypto (the cache's
# SHA-256) found by dpkg-shlibdeps in what the program links.
for package in optipng libpng16-16 libssl3; do
  grep -q "\b$package" <<<"$depends" || { echo "Depends lacks $package: $depends" >&2; exit 1; }
done
echo "depends: $depends"
dpkg -x "$deb" "$scratch/root"
file "$scratch/root/usr/bin/shrinkdir" | grep -q ', stripped' ||
  { echo "the packaged program is not stripped" >&2; exit 1; }
# Any tag fails, not only errors and warnings: lintian's hardening checks
# (fortify, BIND_NOW) and the unneeded sections are informational tags.
# -I (--display-info) shows the informational tags, which --info does not.
lintian --allow-root -I --pedantic --fail-on error,warning,info,pedantic "$deb" >"$scratch/lintian" ||
  { echo "lintian on $deb:" >&2; cat "$scratch/lintian" >&2; exit 1; }
[ ! -s "$scratch/lintian" ] || { echo "lintian on $deb:" >&2; cat "$scratch/lintian" >&2; exit 1; }
echo "lintian -I --pedantic: no tags"
[ "$(zcat "$scratch/root/usr/share/doc/shrinkdir/changelog.gz" | head -n 1 | cut -d' ' -f2)" = \
  "($(dpkg-deb -f "$deb" Version))" ] || { echo "the changelog's version is not the package's" >&2; exit 1; }

mkdir "$scratch/images"
cp samples/*.png samples/*.bmp "$scratch/images/"
"$scratch/root/usr/bin/shrinkdir" "$scratch/images/" 2 2 >"$scratch/out"
reports=$(grep -c ' file) ' "$scratch/out")
expected=$(ls samples/*.png samples/*.bmp | wc -l)
[ "$reports" -eq "$expected" ] || { echo "installed program printed $reports reports, not $expected" >&2; exit 1; }
echo "installed program: $reports reports, exit 0"

man -l "$scratch/root/usr/share/man/man1/shrinkdir.1.gz" >"$scratch/man" 2>"$scratch/man.err"
grep -q 'EXIT STATUS' "$scratch/man" || { cat "$scratch/man.err" >&2; exit 1; }
[ ! -s "$scratch/man.err" ] || { echo "man reports:" >&2; cat "$scratch/man.err" >&2; exit 1; }
echo "man page: $(wc -l <"$scratch/man") lines rendered"

completion="$scratch/root/usr/share/bash-completion/completions/shrinkdir"
[ -f "$completion" ] || { echo "the package holds no bash completion" >&2; exit 1; }
mkdir "$scratch/images/sub"
completed=$(cd "$scratch/images" && bash -c '
  source /usr/share/bash-completion/bash_completion && source "$1" || exit 1
  complete_words() {
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    _shrinkdir shrinkdir "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"; echo "${COMPREPLY[*]}"
  }
  complete_words shrinkdir --rec; complete_words shrinkdir -r s; complete_words shrinkdir sub/ au
' _ "$completion")
[ "$completed" = $'--recursive
sub
auto' ] ||
  { echo "the bash completion completes wrongly: $completed" >&2; exit 1; }
echo "bash completion: options, directories, auto"

if [ -f build/windows/CPackConfig.cmake ]; then
  (cd build/windows && cpack -G ZIP -B package >/dev/null)
  zip=$(ls build/windows/package/shrinkdir-*-windows-x86_64.zip)
  listing=$(cmake -E tar tf "$zip")
  for member in shrinkdir.exe README.md LICENSE; do
    grep -q "/$member\$" <<<"$listing" || { echo "$zip lacks $member" >&2; exit 1; }
  done
  # Its own README: Windows paths, and no Debian command.
  (cd "$scratch" && cmake -E tar xf "$root/$zip")
  readme=$(find "$scratch" -path '*windows-x86_64/README.md')
  grep -q 'optipng.exe' "$readme" && ! grep -qw 'apt' "$readme" ||
    { echo "the .zip's README is not the Windows one" >&2; exit 1; }
  echo "package: $zip"
fi
