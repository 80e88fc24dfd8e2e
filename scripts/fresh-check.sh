#!/usr/bin/env bash
# Shows that the README's two commands work on a fresh machine: builds a
# minimal Debian 12 root (debootstrap --variant=minbase, from the archive apt
# uses here), adds git, clones this checkout's committed HEAD into it, and
# runs scripts/run.sh and then scripts/test.sh there as root with an empty
# environment. Prints each one's status and time; exits 0 when both pass.
# Needs root, about 4 GB and 20 minutes. Not part of CI.
#
#   scripts/fresh-check.sh [WORK_DIR]   default: a new directory under /var/tmp
#
# WORK_DIR keeps the logs (run.log, test.log). The root built in it is
# removed at the end, unless FRESH_KEEP_ROOT=1 (then remove it by hand with
# `rm -rf --one-file-system`, once nothing is mounted in it).
set -euo pipefail
checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$checkout/scripts/common.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check.sh: must run as root (debootstrap, chroot and mount need it)" >&2
  exit 1
fi
install_missing debootstrap

work=${1:-$(mktemp -d /var/tmp/shrinkdir-fresh.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
target=$work/root
if [ -e "$target" ]; then
  echo "fresh-check.sh: $target exists already" >&2
  exit 1
fi
if [ -n "$(git -C "$checkout" status --porcelain)" ]; then
  echo "note: uncommitted changes in $checkout are not part of the check" >&2
fi

# Each long step runs in the background while this script waits for it, so
# that a signal to this script is handled at once, not when the step ends.
step=
run_step() {  # run_step LOG COMMAND...
  local log=$1
  shift
  "$@" </dev/null >"$log" 2>&1 &
  step=$!
  local status=0
  wait "$step" || status=$?
  step=
  return "$status"
}

mounted=()
mount_in_target() {  # mount_in_target DIR MOUNT_ARGUMENTS...
  local dir=$target/$1
  shift
  mount "$@" "$dir"
  mounted+=("$dir")
}

# Processes still running in the root (a Wine server) would keep it busy.
stop_processes_in_target() {
  local signal pid proc
  for signal in TERM KILL; do
    local found=()
    for proc in /proc/[0-9]*; do
      [ "$(readlink "$proc/root" 2>/dev/null)" = "$target" ] && found+=("${proc#/proc/}")
    done
    [ ${#found[@]} -eq 0 ] && return 0
    for pid in "${found[@]}"; do kill -s "$signal" "$pid" 2>/dev/null || true; done
    sleep 2
  done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$step" ]; then
    kill -s TERM "$step" 2>/dev/null || true
    wait "$step" 2>/dev/null || true
  fi
  stop_processes_in_target
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount --lazy "${mounted[i]}" ||
      echo "fresh-check.sh: cannot unmount ${mounted[i]}" >&2
  done
  if grep -q " $target/" /proc/mounts; then
    echo "fresh-check.sh: something is still mounted in $target; leaving it there" >&2
    status=1
  elif [ -d "$target" ] && [ "${FRESH_KEEP_ROOT:-0}" != 1 ]; then
    rm -rf --one-file-system "$target"
  fi
  echo "logs: $work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The Debian 12 archives apt uses here; debootstrap takes the main one.
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
  awk '$2 ~ /^bookworm(-|$)/' | sort -u)
mirror=$(awk '$2 == "bookworm" { print $1; exit }' <<<"$sources")
mirror=${mirror:-http://deb.debian.org/debian/}

started=$SECONDS
echo "=== debootstrap --variant=minbase bookworm from $mirror ==="
run_step "$work/debootstrap.log" debootstrap --variant=minbase bookworm "$target" "$mirror" || {
  tail -n 30 "$work/debootstrap.log" >&2
  exit 1
}
sed 's/^/deb /' <<<"$sources" >"$target/etc/apt/sources.list"
cp -L /etc/resolv.conf "$target/etc/resolv.conf"
# The fresh machine trusts the certificate authorities added locally here (a
# site's TLS proxy, say), as this one does: ca-certificates takes them in
# when a script installs it.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  mkdir -p "$target/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$target/usr/local/share/ca-certificates/"
fi

mount_in_target proc -t proc proc
mount_in_target sys --bind /sys
mount_in_target dev --bind /dev
mount_in_target dev/pts --bind /dev/pts
mount_in_target dev/shm -t tmpfs tmpfs

in_target() { chroot "$target" /usr/bin/env -i "$@"; }

echo "=== git, and a clone of $(git -C "$checkout" rev-parse --short HEAD) ==="
add_git() {
  in_target PATH=/usr/sbin:/usr/bin:/sbin:/bin apt-get update -qq &&
    in_target PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends git
}
run_step "$work/git.log" add_git || {
  tail -n 30 "$work/git.log" >&2
  exit 1
}
git -C "$checkout" bundle create "$target/root/shrinkdir.bundle" HEAD 2>/dev/null
in_target /usr/bin/git -c advice.detachedHead=false clone -q /root/shrinkdir.bundle /root/shrinkdir
rm "$target/root/shrinkdir.bundle"
echo "fresh root ready in $((SECONDS - started)) s"

# Runs one of the repository's scripts as root with an empty environment.
results=()
overall=0
run_script() {  # run_script NAME
  local name=$1
  local start=$SECONDS
  local status=0
  echo "=== scripts/$name.sh ($(date +%T)) ==="
  run_step "$work/$name.log" in_target /bin/bash "/root/shrinkdir/scripts/$name.sh" || status=$?
  local elapsed=$((SECONDS - start))
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$work/$name.log" >&2
    overall=1
  fi
  results+=("scripts/$name.sh: exit status $status in $((elapsed / 60)) min $((elapsed % 60)) s")
  echo "${results[-1]}"
}
run_script run
run_script test

echo "=== summary ==="
printf '%s\n' "${results[@]}"
echo "disk used by the root: $(du -sh --one-file-system "$target" | cut -f1)"
exit "$overall"
