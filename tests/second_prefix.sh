#!/usr/bin/env bash
# Under Wine: a run from a second Wine prefix, which stands in for another
# login session or another machine on a shared folder, beside a live run in
# the same folder. The second run, with the real optipng.exe, must leave the
# live run's room and its files alone; the live run then names the file the
# second run changed meanwhile, and nothing is left behind.
#   tests/second_prefix.sh SHRINKDIR_EXE STANDIN_DIR OPTIPNG_EXE BUILD_DIR SAMPLES_DIR
# Skipped (exit 77) without wine.
set -euo pipefail
shrinkdir=$1
standin_dir=$2
optipng=$3
build=$4
samples=$5
command -v wine >/dev/null || { echo "skipped: no wine"; exit 77; }
export WINEDEBUG=-all
first=$build/wineprefix
second=$build/wineprefix-second
# The second prefix is made once and kept with the build.
if [ ! -f "$second/system.reg" ]; then
  WINEPREFIX=$second wineboot --init >/dev/null 2>&1
  WINEPREFIX=$second wineserver -w
fi

scratch=$(mktemp -d)
trap 'touch "$scratch/marks/release" 2>/dev/null || true; wait || true; rm -rf "$scratch"' EXIT
mkdir "$scratch/d" "$scratch/marks"
cp "$samples/sunset.png" "$scratch/d/held~hold~.png"
windows() { printf 'Z:%s' "$1" | tr / '\\'; }

# The live run, held by the stand-in in its first file until "release".
WINEPREFIX=$first WINEPATH=$(windows "$standin_dir") SHRINKDIR_STANDIN_MARK_DIR=$(windows "$scratch/marks") \
  wine "$shrinkdir" "$(windows "$scratch/d/")" 1 2 >"$scratch/first.out" 2>"$scratch/first.err" &
live=$!
for _ in $(seq 1 1200); do
  [ -n "$(ls "$scratch/marks")" ] && break
  kill -0 "$live" 2>/dev/null || break
  sleep 0.1
done
[ -n "$(ls "$scratch/marks")" ] || { echo "FAILED: the live run's tool never started"; cat "$scratch/first.err"; exit 1; }
room=$(cd "$scratch/d" && ls -A | grep '\.room$')
[ -n "$room" ] || { echo "FAILED: the live run has no room"; exit 1; }
room_before=$(cd "$scratch/d/$room" && find . | sort)
# One more image, which only the second run lists.
cp "$samples/checkerboard.png" "$scratch/d/b.png"

WINEPREFIX=$second WINEPATH=$(windows "$(dirname "$optipng")") \
  wine "$shrinkdir" "$(windows "$scratch/d/")" 1 2 >"$scratch/second.out" 2>"$scratch/second.err" || true
failures=0
fail() { echo "FAILED: $1"; failures=$((failures + 1)); }
! grep -q "removed\|cannot remove" "$scratch/second.err" || fail "the second run took the live room for a dead one: $(cat "$scratch/second.err")"
[ -d "$scratch/d/$room" ] || fail "the live run's room is gone"
room_after=$(cd "$scratch/d/$room" 2>/dev/null && find . | sort)
[ "$room_after" = "$room_before" ] || fail "the live run's room was changed: $room_before ~ $room_after"

touch "$scratch/marks/release"
wait "$live" && status=0 || status=$?
[ "$status" -eq 1 ] || fail "the live run exited $status: $(cat "$scratch/first.err")"
grep -q "held~hold~.png: it changed while it was being optimised; left as it is" "$scratch/first.err" ||
  fail "the live run did not name the file the second run changed: $(cat "$scratch/first.err")"
left=$(cd "$scratch/d" && ls -A | grep -v '\.png$' || true)
[ -z "$left" ] || fail "left behind: $left"
for f in "$scratch/d"/*.png; do
  [ "$(head -c 8 "$f" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$(basename "$f") is no PNG"
done
[ "$failures" -eq 0 ] || exit 1
echo "a run from a second prefix left the live run's room alone; nothing left behind"
