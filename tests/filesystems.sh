#!/usr/bin/env bash
# A run over the bundled samples on each file system users keep images on,
# each made in a loop file and mounted here: ext4, btrfs, xfs, tmpfs, an
# overlay (as containers see their files), exFAT (exfat-fuse, as a card
# reader mounts it) and NTFS (ntfs-3g). On each the
# run must exit 0, optimise every image to what optipng makes of it by hand,
# leave nothing beside them, and a second run must find nothing left behind;
# kill -9 at random instants, then a run, must leave the same; and an edit
# made while optipng works, its times put back, must be kept.
#   tests/filesystems.sh SHRINKDIR OPTIPNG SAMPLES_DIR
# Needs root, loop devices and FUSE: exits 77 (skipped) without them. A file
# system whose tools or kernel support are missing is skipped and named.
set -euo pipefail
shrinkdir=$1
optipng=$2
samples=$3
export PATH="$(dirname "$optipng"):/usr/sbin:/sbin:$PATH"

[ "$(id -u)" = 0 ] || { echo "skipped: mounting loop files needs root"; exit 77; }
[ -e /dev/fuse ] || { echo "skipped: no FUSE here"; exit 77; }
command -v losetup >/dev/null || { echo "skipped: no losetup"; exit 77; }

scratch=$(mktemp -d)
mounted=()
devices=()
cleanup() {
  # The last mounted first: an overlay before the layers below it.
  local index
  for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
    umount "${mounted[index]}" 2>/dev/null || umount -l "${mounted[index]}" || true
  done
  for device in "${devices[@]}"; do losetup -d "$device" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# What optipng itself makes of each sample, with the program's flags.
mkdir "$scratch/reference"
cp "$samples"/*.png "$samples"/*.bmp "$scratch/reference/"
(cd "$scratch/reference" && for f in *.png *.bmp; do "$optipng" -q -np -nb -nc -i0 -o2 "$f"; done)
expected=$(cd "$scratch/reference" && for f in *.png; do echo "$f $(stat -c %s "$f")"; done | sort)

# mount_fs NAME: makes and mounts NAME at $scratch/NAME; false when it cannot.
mount_fs() {
  local name=$1 image=$scratch/$1.img at=$scratch/$1 device
  mkdir "$at"
  case $name in
    tmpfs) mount -t tmpfs -o size=64m tmpfs "$at" || return 1 ;;
    overlay)
      # Its layers on a tmpfs of their own. The images are in the lower
      # layer already: the run replaces files that only that layer holds.
      mkdir "$image.layers"
      mount -t tmpfs -o size=96m tmpfs "$image.layers" || return 1
      mounted+=("$image.layers")
      mkdir -p "$image.layers/lower/images" "$image.layers/upper" "$image.layers/work"
      cp "$samples"/*.png "$samples"/*.bmp "$image.layers/lower/images/"
      mount -t overlay overlay \
        -o "lowerdir=$image.layers/lower,upperdir=$image.layers/upper,workdir=$image.layers/work" "$at" ||
        return 1
      ;;
    ext4 | btrfs | xfs)
      command -v "mkfs.$name" >/dev/null || return 1
      truncate -s 320M "$image"
      "mkfs.$name" -q "$image" >/dev/null 2>&1 || "mkfs.$name" "$image" >/dev/null 2>&1 || return 1
      mount -o loop "$image" "$at" || return 1
      ;;
    exfat)
      command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null || return 1
      truncate -s 64M "$image"
      mkfs.exfat "$image" >/dev/null 2>&1 || return 1
      device=$(losetup -f --show "$image") || return 1
      devices+=("$device")
      # Every entry 0777, as a card reader's desktop mount shows them.
      mount.exfat-fuse -o umask=0 "$device" "$at" >/dev/null 2>&1 || return 1
      ;;
    ntfs)
      command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null || return 1
      truncate -s 64M "$image"
      device=$(losetup -f --show "$image") || return 1
      devices+=("$device")
      mkntfs -Q -F "$device" >/dev/null 2>&1 || return 1
      ntfs-3g "$device" "$at" || return 1
      ;;
  esac
  mounted+=("$at")
}

# The stand-in editor: edits $EDITED in place (its last byte, in the IEND
# chunk, which no decoder of the image reads: only its bytes tell), puts its
# times back, then runs the real optipng.
mkdir "$scratch/editor"
cat >"$scratch/editor/optipng" <<EOS
#!/bin/sh
touch -r "\$EDITED" "\$REFERENCE"
printf X | dd of="\$EDITED" bs=1 seek=\$((\$(stat -c %s "\$EDITED") - 1)) conv=notrunc 2>/dev/null
touch -r "\$REFERENCE" "\$EDITED"
exec "$optipng" "\$@"
EOS
chmod +x "$scratch/editor/optipng"

failures=0
fail() {
  echo "FAILED on $1: $2"
  failures=$((failures + 1))
}
tested=0
for fs in ext4 btrfs xfs tmpfs overlay exfat ntfs; do
  if ! mount_fs "$fs"; then
    echo "skipped $fs: it cannot be made or mounted here"
    continue
  fi
  tested=$((tested + 1))
  images=$scratch/$fs/images
  mkdir -p "$images"
  cp -n "$samples"/*.png "$samples"/*.bmp "$images/"
  if ! "$shrinkdir" "$images/" 2 2 >"$scratch/$fs.out" 2>"$scratch/$fs.err"; then
    fail "$fs" "exit status $?: $(head -c 600 "$scratch/$fs.err")"
    continue
  fi
  [ ! -s "$scratch/$fs.err" ] || fail "$fs" "standard error: $(head -c 600 "$scratch/$fs.err")"
  got=$(cd "$images" && for f in *.png; do echo "$f $(stat -c %s "$f")"; done | sort)
  [ "$got" = "$expected" ] || fail "$fs" "sizes differ from optipng's own:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"
  left=$(cd "$images" && ls -A | grep -v -E '\.(png|bmp)$' || true)
  [ -z "$left" ] || fail "$fs" "left behind: $left"
  "$shrinkdir" "$images/" 2 2 >/dev/null 2>"$scratch/$fs.err2" || true
  ! grep -q "did not end normally" "$scratch/$fs.err2" || fail "$fs" "the second run found a room: $(cat "$scratch/$fs.err2")"
  echo "$fs: $(grep -c ' file) ' "$scratch/$fs.out") reports, every image as optipng makes it, nothing left"

  # Another program edits an image in place while optipng works on its copy,
  # keeps its size and puts its times back, as rsync -t and careful editors
  # do: the edit stays, and the file fails with the reason.
  # kill -9 of the run and its tools at random instants, then a run to the
  # end: every image whole, as optipng makes it, and nothing left behind.
  killed=$scratch/$fs/killed
  mkdir "$killed"
  cp "$samples"/*.png "$samples"/*.bmp "$killed/"
  for round in 1 2 3 4; do
    setsid "$shrinkdir" "$killed/" 2 2 >/dev/null 2>&1 &
    runner=$!
    sleep "0.$((RANDOM % 9))$((RANDOM % 10))"
    kill -9 -- "-$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  done
  "$shrinkdir" "$killed/" 2 2 >/dev/null 2>"$scratch/$fs.err4" || true
  got=$(cd "$killed" && for f in *.png; do echo "$f $(stat -c %s "$f")"; done | sort)
  [ "$got" = "$expected" ] || fail "$fs" "after kill -9 rounds, sizes differ from optipng's own:"$'\n'"$got"
  for f in "$scratch/reference"/*.png; do
    cmp -s "$f" "$killed/$(basename "$f")" || fail "$fs" "after kill -9 rounds, $(basename "$f") is not optipng's result"
  done
  left=$(cd "$killed" && ls -A | grep -v -E '\.(png|bmp)$' || true)
  [ -z "$left" ] || fail "$fs" "after kill -9 rounds, left behind: $left"
  echo "$fs: kill -9 four times, then a run: every image whole, nothing left"

  failed_before=$failures
  edits=$scratch/$fs/edits
  mkdir "$edits"
  cp "$samples/sunset.png" "$edits/sunset.png"
  EDITED=$edits/sunset.png REFERENCE=$scratch/$fs.times PATH="$scratch/editor:$PATH" \
    "$shrinkdir" "$edits/" 1 2 >/dev/null 2>"$scratch/$fs.err3" && fail "$fs" "the edited image did not fail"
  grep -q "sunset.png: it changed while it was being optimised; left as it is" "$scratch/$fs.err3" ||
    fail "$fs" "no reason for the edited image: $(cat "$scratch/$fs.err3")"
  [ "$(tail -c 1 "$edits/sunset.png")" = X ] ||
    fail "$fs" "the edit was overwritten"
  [ "$failures" -ne "$failed_before" ] || echo "$fs: an edit made while the tool ran, its times put back, is kept"
done
[ "$tested" -gt 0 ] || { echo "skipped: no file system could be mounted"; exit 77; }
[ "$failures" -eq 0 ] || exit 1
echo "$tested file systems: all passed"
