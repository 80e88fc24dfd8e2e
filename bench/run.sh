#!/usr/bin/env bash
# Measures shrinkdir against driving optipng by hand, on this machine, and
# writes docs/benchmarks.md and docs/bench-workers.png.
#
#   bench/run.sh              the whole benchmark (about ten minutes on 2 cores)
#   RUNS=3 ICONS=100 bench/run.sh   a quicker, rougher one
#   RERUN_ONLY=1 bench/run.sh       only the re-run with --cache, printed, no docs written
#   CHECK_ONLY=1 bench/run.sh       only the pixel check's memory and CPU and the hashing,
#                                   printed, no docs written
#   ORDER_ONLY=1 bench/run.sh       only the order of the queue: the mixed corpus, the lower
#                                   bounds, --largest-first and what predicts optipng's time,
#                                   printed, no docs written (about five minutes)
#   TINY_ONLY=1 bench/run.sh        only the tiny files: shrinkdir against xargs -P2 sh -c
#                                   with a stand-in tool, and the time of each step of
#                                   putting a result in place, printed, no docs written
#                                   (about a minute)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"

RUNS=${RUNS:-5}            # runs per configuration; the median is reported
ICONS=${ICONS:-300}        # PNG icons taken from the Tango icon theme
LEVEL=${LEVEL:-2}
OVERHEAD_FILES=${OVERHEAD_FILES:-2000}
SCALE_FILES=${SCALE_FILES:-20000}
START_PAUSE=0.5            # every worker waits this long before its first file
RERUN_ONLY=${RERUN_ONLY:-0}
CHECK_ONLY=${CHECK_ONLY:-0}
ORDER_ONLY=${ORDER_ONLY:-0}
TINY_ONLY=${TINY_ONLY:-0}
TINY_FILES=${TINY_FILES:-600}  # tiny PNGs rewritten by the stand-in tool
BIG=${BIG:-4000}           # the side of the large image, in pixels
HUGE_MIB=${HUGE_MIB:-1024} # the size of the file hashed for --cache
MIXED=${MIXED:-100}        # the sides of the mixed corpus's images, in per cent
MIXED_SLOW=${MIXED_SLOW:-2200}  # the side of its slowest image, in pixels at 100 %
NOTE=${NOTE:-}             # said under the machine, e.g. that it was busy with other work

if [ "$RERUN_ONLY" = 1 ]; then
  install_missing "${BUILD_PACKAGES[@]}" tango-icon-theme time bc
elif [ "$CHECK_ONLY" = 1 ]; then
  install_missing "${BUILD_PACKAGES[@]}" tango-icon-theme imagemagick time bc
elif [ "$ORDER_ONLY" = 1 ]; then
  install_missing "${BUILD_PACKAGES[@]}" tango-icon-theme imagemagick time bc python3
elif [ "$TINY_ONLY" = 1 ]; then
  install_missing "${BUILD_PACKAGES[@]}" libgtest-dev time bc python3
else
  install_missing "${BUILD_PACKAGES[@]}" parallel tango-icon-theme imagemagick gnuplot-nox time bc \
    python3 libgtest-dev
fi
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target shrinkdir -j"$(nproc)" >/dev/null
shrinkdir=$root/build/release/shrinkdir
# The tiny files need the stand-in tool, which is built with the tests: the
# linux preset's, that target alone.
tiny_wanted=0
if [ "$RERUN_ONLY" != 1 ] && [ "$CHECK_ONLY" != 1 ] && [ "$ORDER_ONLY" != 1 ]; then
  tiny_wanted=1
  cmake --preset linux -S "$root" >/dev/null
  cmake --build "$root/build/linux" --target standin -j"$(nproc)" >/dev/null
  standin_dir=$root/build/linux/tests/standin
fi
cores=$(nproc)
flags=(-q -np -nb -nc -i0 "-o$LEVEL")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two helpers: own_cpu tells a process's own CPU from its children's, and
# check_cpu does the pixel check alone, with the program's own check code.
g++ -std=c++17 -O2 -o "$work/own_cpu" "$root/bench/own_cpu.cc"
g++ -std=c++17 -O2 -I "$root/src" -o "$work/check_cpu" "$root/bench/check_cpu.cc" \
  "$root/src/image/pixel_check.cc" "$root/src/image/png_reader.cc" "$root/src/image/image_size.cc" \
  "$root/src/platform/sha256.cc" \
  "$root/src/platform/posix/sha256_posix.cc" -lpng -lcrypto
# And step_times, preloaded into the program, times its steps of putting a
# result in place.
[ "$tiny_wanted" != 1 ] ||
  g++ -std=c++17 -O2 -shared -fPIC -o "$work/step_times.so" "$root/bench/step_times.cc" -ldl

# --- The corpus: real icons, plus PNG and BMP files of several sizes --------
# (None for the tiny files alone: they have their own.)
source_dir=$work/source
mkdir "$source_dir"
i=0
[ "$TINY_ONLY" = 1 ] || while IFS= read -r icon; do
  cp "$icon" "$source_dir/$(printf 'icon%04d' "$i")-$(basename "$icon")"
  i=$((i + 1))
done < <(find /usr/share/icons/Tango -name '*.png' | sort | head -n "$ICONS")
[ "$RERUN_ONLY" = 1 ] || [ "$TINY_ONLY" = 1 ] || for size in 128 256 512; do
  for seed in 1 2; do
    convert -seed "$seed" -size "${size}x${size}" plasma:fractal -define png:compression-level=1 \
      "$source_dir/plasma-$size-$seed.png"
    convert -seed "$seed" -size "${size}x${size}" plasma:fractal BMP3:"$source_dir/bitmap-$size-$seed.bmp"
  done
done
corpus_files=$(find "$source_dir" -type f | wc -l)
corpus_bytes=$(du -sb "$source_dir" | cut -f1)
corpus=$work/corpus

restore_corpus() {
  rm -rf "$corpus"
  cp -a "$source_dir" "$corpus"
  list_files "$corpus" "$work/list" "$work/order"
}

# The lists are made before the run: optipng writes a PNG beside each BMP.
list_files() {  # directory, its files in ls order, its files in shrinkdir's order
  (cd "$1" && find "$PWD" -maxdepth 1 -type f \( -name '*.bmp' -o -name '*.png' \) -print0 | sort -z) \
    >"$2"
  # shrinkdir's own order: the BMPs, then the PNGs, each as the directory lists them.
  (cd "$1" && find "$PWD" -maxdepth 1 -type f -iname '*.bmp' -print0 &&
    find "$PWD" -maxdepth 1 -type f -iname '*.png' -print0) >"$3"
}

# Runs "$@" under GNU time; appends "wall cpu peak_kib" to $work/times/$name.
measure() {
  local name=$1
  shift
  measure_into "$name" /dev/null "$@"
}

# measure, keeping what the command printed (both streams) in a file.
measure_into() {
  local name=$1 output=$2
  shift 2
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$output" 2>&1 || true
  read -r wall user system peak <"$work/time"
  echo "$wall $(echo "$user + $system" | bc -l) $peak" >>"$work/times/$name"
}

median() {  # column of a file
  awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}

ratio() { echo "$1 / $2" | bc -l | xargs printf '%.3f'; }
verdict() { if [ "$(echo "$1 <= $2" | bc -l)" -eq 1 ]; then echo "met"; else echo "missed"; fi; }

workers=$(printf '%s\n' 1 2 "$cores" | sort -n -u)
mkdir -p "$work/times"

# --- Tiny files: what each file's commit costs ----------------------------------
# Files so small that the tool takes next to no time over each: what is left is
# the program's own work per file, mostly putting each result in place. The
# stand-in tool (built with the tests, named optipng) rewrites each PNG as a
# smaller one of the same image, so every file is copied, checked, given its
# attributes, written to disk and renamed. Each run has a fresh copy of the
# files, written to disk before it starts, so that no run pays for the copy's
# writing; the two commands alternate, and a third run of the program in each
# round has step_times preloaded, which times its calls.
if [ "$tiny_wanted" = 1 ]; then
  tiny=$work/tiny
  mkdir -p "$tiny/source"
  python3 "$root/bench/tiny_pngs.py" "$tiny/source" "$TINY_FILES"
  tiny_bytes=$(du -sb --apparent-size "$tiny/source" | cut -f1)
  restore_tiny() { rm -rf "$tiny/files" && cp -a "$tiny/source" "$tiny/files" && sync; }
  # How many files a run rewrote: all of them, or the figures mean nothing.
  tiny_rewritten() {
    local changed
    changed=$( (cd "$tiny/source" && sha256sum -- *.png) |
      (cd "$tiny/files" && sha256sum --quiet -c - 2>/dev/null || true) | grep -c ': FAILED$' || true)
    if [ "$changed" != "$TINY_FILES" ]; then
      echo "bench: $1 rewrote $changed of the $TINY_FILES tiny files, not all" >&2
      exit 1
    fi
  }
  # What shrinkdir does by design, by hand: one sh -c a file, two at a time.
  tiny_xargs='ls "$1"/*.png | xargs -P2 -I{} sh -c '"'"'optipng -o'"$LEVEL"' "$1"'"'"' sh {}'
  tiny_load=$(cut -d' ' -f1-3 /proc/loadavg)
  for run in $(seq "$RUNS"); do
    echo "tiny files: run $run of $RUNS" >&2
    restore_tiny
    PATH=$standin_dir:$PATH SHRINKDIR_STANDIN_ACTION=shrink measure "tiny-shrinkdir" \
      "$shrinkdir" "$tiny/files/" 2 "$LEVEL"
    tiny_rewritten "shrinkdir"
    restore_tiny
    PATH=$standin_dir:$PATH SHRINKDIR_STANDIN_ACTION=shrink measure "tiny-xargs" \
      sh -c "$tiny_xargs" sh "$tiny/files"
    tiny_rewritten "xargs"
    restore_tiny
    PATH=$standin_dir:$PATH SHRINKDIR_STANDIN_ACTION=shrink LD_PRELOAD="$work/step_times.so" \
      SHRINKDIR_STEP_TIMES="$work/tiny-steps" "$work/own_cpu" "$work/own" \
      "$shrinkdir" "$tiny/files/" 2 "$LEVEL" >/dev/null 2>&1 || true
    tiny_rewritten "shrinkdir with step_times"
    if [ "$(grep -c '^copy ' "$work/tiny-steps" 2>/dev/null)" != "$run" ]; then
      echo "bench: step_times wrote no times for run $run" >&2
      exit 1
    fi
    cat "$work/own" >>"$work/times/tiny-own"
  done
  tiny_load="$tiny_load before, $(cut -d' ' -f1-3 /proc/loadavg) after"
  # The checks that the last run made, each result against its original.
  tiny_pairs=()
  for original in "$tiny/source"/*.png; do tiny_pairs+=("$original" "$tiny/files/${original##*/}"); done
  tiny_check_out=$("$work/check_cpu" 5 "${tiny_pairs[@]}")  # stops the benchmark when a pair fails it
  read -r tiny_check_cpu tiny_check_pairs <<<"$tiny_check_out"

  tiny_wall=$(median "$work/times/tiny-shrinkdir" 1)
  tiny_net=$(echo "$tiny_wall - $START_PAUSE" | bc -l)
  tiny_x_wall=$(median "$work/times/tiny-xargs" 1)
  tiny_ratio=$(ratio "$tiny_net" "$tiny_x_wall")
  # A step's figure, the median over the runs: its calls a file (column 2),
  # its milliseconds a file (3) or its median call in milliseconds (4).
  tiny_step() {
    awk -v k="$1" -v c="$2" -v n="$TINY_FILES" '$1 == k {
        print ((c == 2) ? $2 / n : (c == 3) ? $3 / 1e6 / n : $4 / 1e6) }' "$work/tiny-steps" |
      sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
  }
  tiny_step_row() {  # kind, label
    printf '| %s | %.3f | %.2f | %.3f |\n' "$2" "$(tiny_step "$1" 3)" "$(tiny_step "$1" 2)" \
      "$(tiny_step "$1" 4)"
  }
  tiny_own_cpu=$(awk '{print $1 + $2}' "$work/times/tiny-own" | sort -g |
    awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
  tiny_report() {
    printf '%s tiny PNGs (%s bytes; 8 to 40 pixels a side, stored uncompressed, made by\n' \
      "$TINY_FILES" "$tiny_bytes"
    echo "\`bench/tiny_pngs.py\`), each rewritten by the stand-in tool as a smaller PNG of the same"
    echo "image, so that every one is committed. Two workers; the stand-in first on PATH for both"
    printf 'commands. Load average %s.\n' "$tiny_load"
    echo
    echo "| command | wall (s) | CPU (s) |"
    echo "|---|---|---|"
    printf '| shrinkdir DIR/ 2 %s | %.2f (%.2f less the %s s start pause) | %.2f |\n' "$LEVEL" \
      "$tiny_wall" "$tiny_net" "$START_PAUSE" "$(median "$work/times/tiny-shrinkdir" 2)"
    printf "| ls DIR/*.png \\\\| xargs -P2 -I{} sh -c 'optipng -o%s \"\$1\"' sh {} | %.2f | %.2f |\n" \
      "$LEVEL" "$tiny_x_wall" "$(median "$work/times/tiny-xargs" 2)"
    echo
    printf 'shrinkdir less its start pause takes %s of the time of xargs.\n' "$tiny_ratio"
    echo
    echo "Each step of putting a result in place, in a run of its own with \`bench/step_times.cc\`"
    echo "preloaded, which times the program's calls of the C library (wall time, summed over"
    echo "all threads; the committer's steps go on beside the workers' tools):"
    echo
    echo "| step | ms per file | calls per file | median call (ms) |"
    echo "|---|---|---|---|"
    tiny_step_row copy "working copy (ioctl FICLONE tried, then copy_file_range and ftruncate)"
    printf '| pixel check (CPU of the same checks alone, `bench/check_cpu.cc`) | %.3f | 1 | |\n' \
      "$(echo "$tiny_check_cpu * 1000 / $tiny_check_pairs" | bc -l)"
    tiny_step_row sync-start "sync_file_range, each result's writing started"
    tiny_step_row fsync-file "fsync of a result"
    tiny_step_row fsync-dir "fsync of the directory"
    tiny_step_row lock "flock of the directory, LOCK_EX (tries and sleeps between them included)"
    tiny_step_row rename "rename, renameat2"
    echo
    printf 'Clones that worked: %.2f a file; copy_file_range calls: %.2f a file; tries that found\n' \
      "$(tiny_step clone 2)" "$(tiny_step copy-range 2)"
    printf 'the lock held: %.2f a file. The program'"'"'s own CPU (all its threads, not its\n' \
      "$(tiny_step lock-busy 2)"
    printf 'children'"'"'s; `bench/own_cpu.cc`): %.3f ms a file.\n' \
      "$(echo "$tiny_own_cpu * 1000 / $TINY_FILES" | bc -l)"
  }
  tiny_target() {
    printf '| %s tiny PNGs rewritten by a stand-in: shrinkdir (less the start pause) ≤ 1.10 × xargs -P2 sh -c | %.2f s against %.2f s (ratio %s) | %s |\n' \
      "$TINY_FILES" "$tiny_net" "$tiny_x_wall" "$tiny_ratio" "$(verdict "$tiny_ratio" 1.10)"
  }
  if [ "$TINY_ONLY" = 1 ]; then
    echo "median of $RUNS runs, level $LEVEL"
    echo
    tiny_report
    echo
    echo "| target | measured | |"
    echo "|---|---|---|"
    tiny_target
    exit 0
  fi
  rm -rf "$tiny/files"
fi

# --- The pixel check and the hashing: memory and CPU --------------------------
# Every result is decoded and compared with its original before it replaces
# it, and --cache hashes every PNG before the tool runs. Both read files in
# pieces, so the program's own memory must not grow with the image or the file.
# GNU time's %M is the largest of the program and each of its children; with a
# tool that is only sh and cp (or nothing) it is the program's own peak, and in
# any case a bound on it.
if [ "$RERUN_ONLY" != 1 ] && [ "$ORDER_ONLY" != 1 ]; then
  real_optipng=$(command -v optipng)

  # A large image, and a tool that writes the same pixels encoded otherwise in
  # place of the working copy: the whole check runs, and the result is committed.
  big=$work/big
  mkdir -p "$big/bin"
  convert -seed 1 -size "${BIG}x${BIG}" plasma:fractal -depth 8 -define png:compression-level=1 \
    "$big/plain.png"
  convert "$big/plain.png" -define png:compression-level=9 "$big/same.png"
  convert "$big/plain.png" -interlace PNG -define png:compression-level=1 "$big/interlaced.png"
  printf '#!/bin/sh\nfor f; do :; done\ncp "%s" "$f.new" && mv "$f.new" "$f"\n' "$big/same.png" \
    >"$big/bin/optipng"
  chmod +x "$big/bin/optipng"
  cp "$big/plain.png" "$work/scratch.png"
  /usr/bin/time -f '%M' -o "$work/time" "$big/bin/optipng" "$work/scratch.png"
  big_tool_kib=$(cat "$work/time")
  for run in $(seq "$RUNS"); do
    echo "${BIG}x${BIG} image: run $run of $RUNS" >&2
    for kind in plain interlaced; do
      rm -rf "$big/files" && mkdir "$big/files" && cp "$big/$kind.png" "$big/files/big.png"
      PATH=$big/bin:$PATH measure "big-$kind" "$shrinkdir" "$big/files/" 1 "$LEVEL"
      if ! cmp -s "$big/files/big.png" "$big/same.png"; then
        echo "bench: the $kind ${BIG}x${BIG} image was not replaced by its re-encoding" >&2
        exit 1
      fi
    done
  done
  rm -rf "$big/files" "$work/scratch.png"

  # A large file with --cache, a tool that does nothing (and gives its version,
  # which the cache asks for). Each run hashes it with an empty cache (then
  # copies it, runs the tool and records it), again with the cache that run
  # filled (only the hash: the file is not handed to the tool), and with
  # sha256sum; and a run over one small known file, whose time (start, start
  # pause, the version) is taken off the cached run's to leave the hashing.
  # The file is in the page cache for all.
  huge=$work/huge
  mkdir -p "$huge/bin" "$huge/files" "$huge/small"
  printf '#!/bin/sh\n[ "$1" = -v ] && exec "%s" -v\nexit 0\n' "$real_optipng" >"$huge/bin/optipng"
  chmod +x "$huge/bin/optipng"
  head -c "${HUGE_MIB}M" /dev/urandom >"$huge/files/huge.png"
  cp "$root/samples/checkerboard.png" "$huge/small/small.png"
  PATH=$huge/bin:$PATH "$shrinkdir" --cache="$huge/small-cache" "$huge/small/" 1 "$LEVEL" >/dev/null
  for run in $(seq "$RUNS"); do
    echo "${HUGE_MIB} MiB file with --cache: run $run of $RUNS" >&2
    rm -rf "$huge/cache"
    cat "$huge/files/huge.png" >/dev/null
    PATH=$huge/bin:$PATH measure "huge-fresh" "$shrinkdir" --cache="$huge/cache" "$huge/files/" 1 "$LEVEL"
    # A header line, then the record.
    if [ "$(cat "$huge/cache/optimised.v1" 2>/dev/null | wc -l)" -lt 2 ]; then
      echo "bench: the run with --cache recorded nothing" >&2
      exit 1
    fi
    PATH=$huge/bin:$PATH measure "huge-cached" "$shrinkdir" --cache="$huge/cache" "$huge/files/" 1 "$LEVEL"
    PATH=$huge/bin:$PATH measure "huge-base" "$shrinkdir" --cache="$huge/small-cache" "$huge/small/" 1 \
      "$LEVEL"
    measure "huge-sha256sum" sha256sum "$huge/files/huge.png"
  done
  rm -rf "$huge"

  # The check's share of the CPU of real work. own_cpu parts the program's own
  # CPU (its threads, where the check runs) from its children's (sh and optipng):
  # the check can take no more than the former. check_cpu then does the same
  # checks, on the pairs of files that the last run left, alone.
  for run in $(seq "$RUNS"); do
    echo "pixel check's share: run $run of $RUNS" >&2
    restore_corpus
    measure "check-run" "$work/own_cpu" "$work/own" "$shrinkdir" "$corpus/" "$cores" "$LEVEL"
    cat "$work/own" >>"$work/times/check-own"
  done
  pairs=()
  for original in "$source_dir"/*; do
    name=$(basename "$original")
    case "$name" in
      *.bmp) pairs+=("$original" "$corpus/${name%.bmp}.png") ;;
      # optipng leaves a file it cannot improve as it is, and then nothing is checked.
      *) cmp -s "$original" "$corpus/$name" || pairs+=("$original" "$corpus/$name") ;;
    esac
  done
  check_out=$("$work/check_cpu" 5 "${pairs[@]}")  # stops the benchmark when a pair fails it
  read -r check_cpu check_pairs <<<"$check_out"
  own_cpu=$(awk '{print $1 + $2}' "$work/times/check-own" | sort -g |
    awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
  run_cpu=$(median "$work/times/check-run" 2)
  own_percent=$(echo "100 * $own_cpu / $run_cpu" | bc -l)
  check_percent=$(echo "100 * $check_cpu / $run_cpu" | bc -l)

  mib() { echo "$1 / 1024" | bc -l | xargs printf '%.1f'; }
  big_plain_mib=$(mib "$(median "$work/times/big-plain" 3)")
  big_interlaced_mib=$(mib "$(median "$work/times/big-interlaced" 3)")
  huge_fresh_mib=$(mib "$(median "$work/times/huge-fresh" 3)")
  huge_cached_mib=$(mib "$(median "$work/times/huge-cached" 3)")
  hash_wall=$(echo "$(median "$work/times/huge-cached" 1) - $(median "$work/times/huge-base" 1)" | bc -l)
  hash_cpu=$(echo "$(median "$work/times/huge-cached" 2) - $(median "$work/times/huge-base" 2)" | bc -l)
  sum_wall=$(median "$work/times/huge-sha256sum" 1)
  sum_cpu=$(median "$work/times/huge-sha256sum" 2)
  speed() { echo "$HUGE_MIB / $1" | bc -l | xargs printf '%.0f'; }
  if [ "$CHECK_ONLY" = 1 ]; then
    echo "median of $RUNS runs"
    printf '%sx%s image, the whole check: peak %s MiB (interlaced original: %s MiB; the tool %.1f MiB)\n' \
      "$BIG" "$BIG" "$big_plain_mib" "$big_interlaced_mib" "$(echo "$big_tool_kib / 1024" | bc -l)"
    printf '%s MiB file with --cache: peak %s MiB (cached: %s MiB)\n' "$HUGE_MIB" "$huge_fresh_mib" \
      "$huge_cached_mib"
    printf 'hashing: %s MiB/s by wall, %s MiB/s by CPU; sha256sum: %s MiB/s, %s MiB/s\n' \
      "$(speed "$hash_wall")" "$(speed "$hash_cpu")" "$(speed "$sum_wall")" "$(speed "$sum_cpu")"
    printf 'real work: run CPU %.2f s; own CPU %.3f s (%.2f %%); check alone %.3f s over %s pairs (%.2f %%)\n' \
      "$run_cpu" "$own_cpu" "$own_percent" "$check_cpu" "$check_pairs" "$check_percent"
    exit 0
  fi
fi

# --- The order of the queue: lower bounds, a mixed corpus, --largest-first ------
# However the files are handed out, W workers cannot finish before
# max(sum / W, longest) of the files' optipng times, each measured alone.
# The mixed corpus lists its slowest image last, in shrinkdir's order and in
# ls order alike: the case --largest-first is for.
if [ "$RERUN_ONLY" != 1 ]; then
  # Each file's optipng time alone, one at a time, on a fresh copy in an empty
  # directory: its seconds, a tab, its path, a line per file.
  time_alone() {  # directory, output
    local file scratch=$work/alone t0 t1
    : >"$2"
    for file in "$1"/*; do
      rm -rf "$scratch" && mkdir "$scratch" && cp "$file" "$scratch/"
      t0=$EPOCHREALTIME
      optipng "${flags[@]}" "$scratch/${file##*/}" >/dev/null 2>&1 || true
      t1=$EPOCHREALTIME
      printf '%s\t%s\n' "$(echo "${t1/,/.} - ${t0/,/.}" | bc -l)" "$file" >>"$2"
    done
    rm -rf "$scratch"
  }
  last_listed() { tr '\0' '\n' <"$1" | tail -n 1 | sed 's|.*/||'; }

  mixed_source=$work/mixed-source
  mixed=$work/mixed
  mkdir "$mixed_source"
  side() { echo $(($1 * MIXED / 100)); }
  square() { echo "$(side "$1")x$(side "$1")"; }
  png8=(-depth 8 -define png:compression-level=1)
  # Quick ones: noise (large files, quickly done), grain, gradients (small files),
  # plasma as PNG, 8 and 16 bits a channel, and as BMP.
  convert -seed 11 -size "$(square 1200)" xc: +noise Random "${png8[@]}" "$mixed_source/noise-1200.png"
  convert -seed 12 -size "$(square 800)" xc: +noise Random "${png8[@]}" "$mixed_source/noise-800.png"
  convert -seed 13 -size "$(square 1000)" xc: +noise Random -blur 0x1 "${png8[@]}" \
    "$mixed_source/grain-1000.png"
  convert -size "$(square 1600)" gradient:navy-orange "${png8[@]}" "$mixed_source/gradient-1600.png"
  convert -size "$(square 1000)" gradient:white-green "${png8[@]}" "$mixed_source/gradient-1000.png"
  for seed in 1 2 3 4 5 6; do
    convert -seed "$seed" -size "$(square 1000)" plasma:fractal "${png8[@]}" \
      "$mixed_source/plasma-1000-$seed.png"
  done
  convert -seed 7 -size "$(square 700)" plasma:fractal "${png8[@]}" "$mixed_source/plasma-700.png"
  convert -seed 8 -size "$(square 600)" plasma:fractal -depth 16 -define png:compression-level=1 \
    "$mixed_source/plasma16-600.png"
  seed=20
  for size in 1000 1000 800 600; do
    seed=$((seed + 1))
    convert -seed "$seed" -size "$(square "$size")" plasma:fractal BMP3:"$mixed_source/bitmap-$size-$seed.bmp"
  done
  # The slow one: 16 bits a channel take optipng about twice as long a pixel.
  slow=zz-plasma16-$(side "$MIXED_SLOW")
  slow_name=$slow.png
  convert -seed 9 -size "$(square "$MIXED_SLOW")" plasma:fractal -depth 16 \
    -define png:compression-level=1 "$mixed_source/$slow_name"
  restore_mixed() {
    rm -rf "$mixed"
    cp -a "$mixed_source" "$mixed"
    list_files "$mixed" "$work/mixed-list" "$work/mixed-order"
    if [ "$(last_listed "$work/mixed-order")" != "$slow_name" ] ||
      [ "$(last_listed "$work/mixed-list")" != "$slow_name" ]; then
      echo "bench: $slow_name is not listed last in the mixed corpus" >&2
      return 1
    fi
  }
  # ext4 lists a directory in the order of its names' hashes: the first name
  # that lists last among the PNGs is taken (zz- puts it last in ls order).
  for try in $(seq 200); do
    restore_mixed 2>/dev/null && break
    mv "$mixed_source/$slow_name" "$mixed_source/$slow-$try.png"
    slow_name=$slow-$try.png
  done
  restore_mixed
  mixed_files=$(find "$mixed_source" -type f | wc -l)
  mixed_bytes=$(du -sb "$mixed_source" | cut -f1)

  # The order --largest-first hands the files out in, seen in the reports of a
  # run with one worker and a tool that does nothing, must be the one the
  # headers predict (order_stats.py reads them itself).
  order_bin=$work/order-bin
  mkdir -p "$order_bin"
  ln -s /bin/true "$order_bin/optipng"
  handed_out() {  # directory, its files in shrinkdir's order, output: the order handed out
    { PATH=$order_bin:$PATH "$shrinkdir" --json --largest-first "$1/" 1 "$LEVEL" 2>/dev/null || true; } |
      python3 -c 'import json, sys
for line in sys.stdin:
    report = json.loads(line)
    if "path" in report:
        sys.stdout.write(report["path"] + "\0")' >"$3"
    "$root/bench/order_stats.py" largest "$2" >"$work/predicted"
    if ! tr '\0' '\n' <"$3" | sed 's|.*/||' | cmp -s - "$work/predicted"; then
      echo "bench: --largest-first handed out the files of $1 otherwise than their headers say:" >&2
      tr '\0' '\n' <"$3" | sed 's|.*/||' | diff "$work/predicted" - | head -n 20 >&2
      exit 1
    fi
  }
  echo "order of --largest-first, one worker, a tool that does nothing" >&2
  restore_mixed
  handed_out "$mixed" "$work/mixed-order" "$work/mixed-handed"
  restore_corpus
  handed_out "$corpus" "$work/order" "$work/real-handed"

  # Whether the machine was free: the CPU that all processes took while the
  # timings ran, less this script's own and its children's.
  busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }
  own_ticks() { sed 's/.*) //' "/proc/$$/stat" | awk '{print $12 + $13 + $14 + $15}'; }
  busy_start=$(busy_ticks)
  own_start=$(own_ticks)
  timed_start=$EPOCHREALTIME
  echo "each file alone: $mixed_files files of the mixed corpus" >&2
  time_alone "$mixed_source" "$work/mixed-times"
  echo "each file alone: $corpus_files files of the real-work corpus" >&2
  time_alone "$source_dir" "$work/real-times"

  for run in $(seq "$RUNS"); do
    echo "mixed corpus: run $run of $RUNS" >&2
    if [ "$ORDER_ONLY" = 1 ]; then  # else measured with the rest of the real work
      restore_corpus; measure "shrinkdir-$cores" "$shrinkdir" "$corpus/" "$cores" "$LEVEL"
      restore_corpus; measure "largest-$cores" "$shrinkdir" --largest-first "$corpus/" "$cores" "$LEVEL"
      restore_corpus; measure "xargs-$cores" xargs -0 -a "$work/list" -P "$cores" -n 1 optipng "${flags[@]}"
    fi
    restore_mixed; measure "mixed-shrinkdir" "$shrinkdir" "$mixed/" "$cores" "$LEVEL"
    restore_mixed; measure "mixed-largest" "$shrinkdir" --largest-first "$mixed/" "$cores" "$LEVEL"
    restore_mixed; measure "mixed-xargs" xargs -0 -a "$work/mixed-list" -P "$cores" -n 1 optipng "${flags[@]}"
  done
  rm -rf "$mixed"
  ticks=$(getconf CLK_TCK)
  others_cpu=$(echo "($(busy_ticks) - $busy_start - ($(own_ticks) - $own_start)) / $ticks" | bc -l)
  timed_wall=$(echo "${EPOCHREALTIME/,/.} - ${timed_start/,/.}" | bc -l)
  others_percent=$(echo "100 * $others_cpu / ($timed_wall * $cores)" | bc -l)
  if [ "$(echo "$others_cpu < 0" | bc -l)" -eq 1 ]; then others_cpu=0 others_percent=0; fi

  "$root/bench/order_stats.py" stats "$work/mixed-times" "${workers//$'\n'/ }" listing="$work/mixed-order" \
    largest="$work/mixed-handed" ls="$work/mixed-list" >"$work/mixed-stats"
  "$root/bench/order_stats.py" stats "$work/real-times" "${workers//$'\n'/ }" listing="$work/order" \
    largest="$work/real-handed" ls="$work/list" >"$work/real-stats"
  figure() { sed -n "s/^$2=//p" "$work/$1-stats"; }
  if [ "$(figure mixed longest_name)" != "$slow_name" ]; then
    echo "bench: the slowest image of the mixed corpus is $(figure mixed longest_name), not $slow_name" >&2
    exit 1
  fi

  # A row of a run against its lower bound: corpus (mixed, real), times, label, simulated order
  order_row() {
    local f=$work/times/$2 bound
    bound=$(figure "$1" "bound_$cores")
    printf '| %s | %.2f | %.2f | %.2f | %s | %.2f |\n' "$3" "$(median "$f" 1)" "$(median "$f" 2)" \
      "$bound" "$(ratio "$(median "$f" 1)" "$bound")" "$(figure "$1" "simulated_$4")"
  }
  order_report() {
    echo "## The order of the queue"
    echo
    echo "How near a run comes to the shortest time its files allow. Each file's \`optipng\` time"
    echo "is measured alone, one file at a time on a fresh copy, with the same options"
    echo "(\`${flags[*]}\`); $cores workers cannot finish before the lower bound, max(sum / $cores,"
    echo "longest), however the files are handed out. *Simulated* is when $cores workers taking the"
    echo "files in the row's order would finish, from those times alone: the cost of the order"
    echo "itself, without the start pause, \`sh -c\`, the copy, the check and the commit."
    echo
    printf 'Mixed corpus: %s files, %s bytes, %s to %s pixels square: noise (large files, quickly\n' \
      "$mixed_files" "$mixed_bytes" "$(side 600)" "$(side 1600)"
    echo "done), grain, gradients (small files), plasma as 8-bit and 16-bit PNG and as BMP; and"
    printf 'one slow image, a 16-bit plasma PNG %s pixels square (%s, %.2f s alone), which\n' \
      "$(side "$MIXED_SLOW")" "$slow_name" "$(figure mixed longest)"
    echo "comes last both in shrinkdir's listing order (BMPs first, then PNGs, in directory order)"
    printf 'and in `ls` order. Alone the files take %.2f s together.\n' "$(figure mixed sum)"
    echo
    printf 'Other processes took %.1f s of CPU while the timings and runs of this part went on\n' \
      "$others_cpu"
    printf '(%.0f s on %s cores): %.1f %% of the machine.\n' "$timed_wall" "$cores" "$others_percent"
    echo
    echo "| command | wall (s) | CPU (s) | lower bound (s) | wall / bound | simulated (s) |"
    echo "|---|---|---|---|---|---|"
    order_row mixed mixed-shrinkdir "shrinkdir DIR/ $cores $LEVEL, listing order" listing
    order_row mixed mixed-largest "shrinkdir --largest-first DIR/ $cores $LEVEL" largest
    order_row mixed mixed-xargs "xargs -P $cores -n 1 optipng, \`ls\` order" ls
    echo
    printf 'The real-work corpus (%s files; alone they take %.2f s together, the longest %.2f s):\n' \
      "$corpus_files" "$(figure real sum)" "$(figure real longest)"
    echo
    echo "| command | wall (s) | CPU (s) | lower bound (s) | wall / bound | simulated (s) |"
    echo "|---|---|---|---|---|---|"
    order_row real "shrinkdir-$cores" "shrinkdir DIR/ $cores $LEVEL, listing order" listing
    order_row real "largest-$cores" "shrinkdir --largest-first DIR/ $cores $LEVEL" largest
    order_row real "xargs-$cores" "xargs -P $cores -n 1 optipng, \`ls\` order" ls
    echo
    echo "The order that --largest-first handed out, in a run with one worker and a tool that does"
    echo "nothing, was checked in both corpora against the headers: width × height × bits per pixel,"
    echo "the most first, files of equal weight in listing order."
    echo
    echo "What predicts a file's \`optipng\` time, over each corpus's files timed alone:"
    echo
    echo "| corpus | files | size: Pearson | size: Spearman | pixel data: Pearson | pixel data: Spearman |"
    echo "|---|---|---|---|---|---|"
    for c in mixed real; do
      printf '| %s | %s | %s | %s | %s | %s |\n' "$([ $c = mixed ] && echo mixed || echo real work)" \
        "$(figure $c files)" "$(figure $c pearson_size)" "$(figure $c spearman_size)" \
        "$(figure $c pearson_cost)" "$(figure $c spearman_cost)"
    done
    echo
    echo "*Pixel data* is what --largest-first weighs each file by: width × height × bits per pixel"
    echo "from the PNG's \`IHDR\` or the BMP's header (\`bench/order_stats.py\` reads them as the"
    echo "program does). Spearman compares ranks, which is all an order needs."
  }
  # Target rows: the mixed corpus with --largest-first.
  order_targets() {
    local l_wall x_wall bound
    l_wall=$(median "$work/times/mixed-largest" 1)
    x_wall=$(median "$work/times/mixed-xargs" 1)
    bound=$(figure mixed "bound_$cores")
    printf '| mixed corpus, slowest last: --largest-first ≤ 1.05 × the lower bound | %.2f s against %.2f s (ratio %s; %s less the %s s start pause) | %s |\n' \
      "$l_wall" "$bound" "$(ratio "$l_wall" "$bound")" \
      "$(ratio "$(echo "$l_wall - $START_PAUSE" | bc -l)" "$bound")" "$START_PAUSE" \
      "$(verdict "$(ratio "$l_wall" "$bound")" 1.05)"
    printf '| mixed corpus, slowest last: --largest-first ≤ 0.92 × xargs -P %s in `ls` order | %.2f s against %.2f s (ratio %s) | %s |\n' \
      "$cores" "$l_wall" "$x_wall" "$(ratio "$l_wall" "$x_wall")" \
      "$(verdict "$(ratio "$l_wall" "$x_wall")" 0.92)"
  }
  real_target() {
    local s_wall x_wall
    s_wall=$(median "$work/times/shrinkdir-$cores" 1)
    x_wall=$(median "$work/times/xargs-$cores" 1)
    printf '| real work: wall ≤ 1.05 × xargs -P %s | %.2f s against %.2f s (ratio %s; %s less the %s s start pause) | %s |\n' \
      "$cores" "$s_wall" "$x_wall" "$(ratio "$s_wall" "$x_wall")" \
      "$(ratio "$(echo "$s_wall - $START_PAUSE" | bc -l)" "$x_wall")" "$START_PAUSE" \
      "$(verdict "$(ratio "$s_wall" "$x_wall")" 1.05)"
  }
  if [ "$ORDER_ONLY" = 1 ]; then
    echo "median of $RUNS runs, level $LEVEL, $cores workers"
    echo
    order_report
    echo
    echo "| target | measured | |"
    echo "|---|---|---|"
    order_targets
    real_target
    exit 0
  fi
fi

# --- Re-runs: a folder that is already optimised, with and without --cache ----
# One worker, so that reports come in listing order and the two outputs can be
# compared byte for byte.
rerun=$work/rerun
mkdir -p "$rerun/files"
cp "$source_dir"/icon*.png "$rerun/files/"
rerun_files=$(find "$rerun/files" -type f | wc -l)
"$shrinkdir" "$rerun/files/" "$cores" "$LEVEL" >/dev/null 2>&1 || true  # now optimised
"$shrinkdir" --cache="$rerun/cache" "$rerun/files/" "$cores" "$LEVEL" >/dev/null 2>&1 || true  # fills it
rerun_sums=$(cd "$rerun/files" && sha256sum -- * | sha256sum)
for run in $(seq "$RUNS"); do
  echo "re-run: run $run of $RUNS" >&2
  measure_into "rerun-plain" "$work/rerun-plain.out" "$shrinkdir" "$rerun/files/" 1 "$LEVEL"
  measure_into "rerun-cache" "$work/rerun-cache.out" "$shrinkdir" --cache="$rerun/cache" \
    "$rerun/files/" 1 "$LEVEL"
  if ! cmp -s "$work/rerun-plain.out" "$work/rerun-cache.out"; then
    echo "bench: the re-run with --cache printed something else than the one without:" >&2
    diff "$work/rerun-plain.out" "$work/rerun-cache.out" | head -n 20 >&2
    exit 1
  fi
done
if [ "$(cd "$rerun/files" && sha256sum -- * | sha256sum)" != "$rerun_sums" ]; then
  echo "bench: a re-run changed a file of the optimised folder" >&2
  exit 1
fi
rerun_plain_cpu=$(median "$work/times/rerun-plain" 2)
rerun_cache_cpu=$(median "$work/times/rerun-cache" 2)
rerun_percent=$(echo "100 * $rerun_cache_cpu / $rerun_plain_cpu" | bc -l)
rerun_rows() {
  echo "| command | wall (s) | CPU (s) | CPU per file (ms) |"
  echo "|---|---|---|---|"
  for kind in plain cache; do
    local f=$work/times/rerun-$kind
    printf '| %s | %.2f | %.3f | %.3f |\n' \
      "$([ $kind = plain ] && echo "shrinkdir DIR/ 1 $LEVEL" || echo "shrinkdir --cache=C DIR/ 1 $LEVEL")" \
      "$(median "$f" 1)" "$(median "$f" 2)" "$(echo "$(median "$f" 2) * 1000 / $rerun_files" | bc -l)"
  done
}
if [ "$RERUN_ONLY" = 1 ]; then
  echo "$rerun_files already optimised PNGs, level $LEVEL, median of $RUNS runs; outputs identical"
  rerun_rows
  printf 'with --cache: %.2f %% of the CPU of a run without it\n' "$rerun_percent"
  exit 0
fi

# --- Real work: alternating runs, the corpus restored before each ------------
for run in $(seq "$RUNS"); do
  echo "real work: run $run of $RUNS" >&2
  for t in $workers; do
    restore_corpus; measure "shrinkdir-$t" "$shrinkdir" "$corpus/" "$t" "$LEVEL"
    restore_corpus; measure "xargs-$t" xargs -0 -a "$work/list" -P "$t" -n 1 optipng "${flags[@]}"
    restore_corpus; measure "parallel-$t" parallel -0 -a "$work/list" -j "$t" optipng "${flags[@]}" {}
  done
  restore_corpus; measure "largest-$cores" "$shrinkdir" --largest-first "$corpus/" "$cores" "$LEVEL"
  restore_corpus; measure "sequential-1" xargs -0 -a "$work/list" optipng "${flags[@]}"
  # What shrinkdir does by design, by hand: each file through sh, in its order.
  restore_corpus; measure "xargs-sh-order-$cores" xargs -0 -a "$work/order" -P "$cores" -n 1 \
    sh -c 'optipng -q -np -nb -nc -i0 -o'"$LEVEL"' "$1"' sh
done

# --- Per-file overhead: a tool that does nothing -----------------------------
noop=$work/noop
mkdir -p "$noop/bin" "$noop/files"
ln -s /bin/true "$noop/bin/optipng"
(cd "$noop/files" && seq -f 'f%05g.png' "$OVERHEAD_FILES" | xargs touch)
(cd "$noop/files" && find "$PWD" -name '*.png' -print0) >"$work/noop-list"
for run in $(seq "$RUNS"); do
  echo "per-file overhead: run $run of $RUNS" >&2
  PATH=$noop/bin:$PATH measure "overhead-shrinkdir" "$shrinkdir" "$noop/files/" "$cores" "$LEVEL"
  PATH=$noop/bin:$PATH measure "overhead-xargs" xargs -0 -a "$work/noop-list" -P "$cores" -n 1 \
    sh -c 'optipng -q -np -nb -nc -i0 -o'"$LEVEL"' "$1"' sh
done

# --- Copy and commit: a tool that rewrites every file ---------------------------
# Each file a small real PNG, rewritten by the tool as a new file with the same
# bytes, so that shrinkdir commits every one: working copy, check, attributes,
# fsync of the file, rename, fsync of the directory.
commit=$work/commit
mkdir -p "$commit/bin" "$commit/template"
printf '#!/bin/sh\nfor f; do :; done\ncp "$f" "$f.new" && mv "$f.new" "$f"\n' >"$commit/bin/optipng"
chmod +x "$commit/bin/optipng"
for i in $(seq -f '%05g' "$OVERHEAD_FILES"); do cp "$root/samples/checkerboard.png" "$commit/template/f$i.png"; done
restore_commit() {
  rm -rf "$commit/files" && cp -a "$commit/template" "$commit/files" && sync
  (cd "$commit/files" && find "$PWD" -name '*.png' -print0) >"$work/commit-list"
}
for run in $(seq "$RUNS"); do
  echo "copy and commit: run $run of $RUNS" >&2
  restore_commit
  PATH=$commit/bin:$PATH measure "commit-shrinkdir" "$shrinkdir" "$commit/files/" "$cores" "$LEVEL"
  restore_commit
  PATH=$commit/bin:$PATH measure "commit-xargs" xargs -0 -a "$work/commit-list" -P "$cores" -n 1 \
    sh -c 'optipng -q -np -nb -nc -i0 -o'"$LEVEL"' "$1"' sh
done

# --- Scale: many files, the same do-nothing tool --------------------------------
rm -rf "$noop/files" && mkdir "$noop/files"
(cd "$noop/files" && seq -f 'f%05g.png' "$SCALE_FILES" | xargs touch)
echo "scale: $SCALE_FILES files" >&2
PATH=$noop/bin:$PATH measure "scale-shrinkdir" "$shrinkdir" "$noop/files/" "$cores" "$LEVEL"

# --- Report --------------------------------------------------------------------
docs=$root/docs
mkdir -p "$docs"
row() {  # name label workers
  local f=$work/times/$1
  printf '| %s | %s | %.2f | %.2f | %.2f | %.1f |\n' "$2" "$3" "$(median "$f" 1)" \
    "$(figure real "bound_$3")" "$(median "$f" 2)" "$(echo "$(median "$f" 3) / 1024" | bc -l)"
}

x_wall=$(median "$work/times/xargs-$cores" 1)
s_wall=$(median "$work/times/shrinkdir-$cores" 1)
real_ratio=$(ratio "$s_wall" "$(echo "$x_wall * 1.03 + $START_PAUSE" | bc -l)")
o_files=$OVERHEAD_FILES
s_ms=$(echo "$(median "$work/times/overhead-shrinkdir" 1) * 1000 / $o_files" | bc -l)
s_ms_net=$(echo "($(median "$work/times/overhead-shrinkdir" 1) - $START_PAUSE) * 1000 / $o_files" | bc -l)
x_ms=$(echo "$(median "$work/times/overhead-xargs" 1) * 1000 / $o_files" | bc -l)
c_ms_net=$(echo "($(median "$work/times/commit-shrinkdir" 1) - $START_PAUSE) * 1000 / $o_files" | bc -l)
cx_ms=$(echo "$(median "$work/times/commit-xargs" 1) * 1000 / $o_files" | bc -l)
scale_wall=$(median "$work/times/scale-shrinkdir" 1)
scale_mib=$(echo "$(median "$work/times/scale-shrinkdir" 3) / 1024" | bc -l)

{
  echo "# Benchmarks"
  echo
  echo "Made by \`bench/run.sh\` on $(date -u +%Y-%m-%d). Rerun it to measure your own machine."
  echo
  echo "- Machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')),"
  echo "  $(free -g | awk '/Mem:/ {print $2}') GiB, $(uname -sr)"
  echo "- $(optipng -v | head -n 1); $(xargs --version | head -n 1); $(parallel --version | head -n 1)"
  echo "- shrinkdir $(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown), level $LEVEL"
  [ -z "$NOTE" ] || echo "- Note: $NOTE"
  echo "- Corpus: $corpus_files files, $corpus_bytes bytes: $ICONS PNG icons of the Tango icon theme"
  echo "  (16 to 32 pixels) and 12 generated plasma images, PNG and BMP, 128 to 512 pixels square."
  echo "- Each figure is the median of $RUNS runs; configurations alternate, and the corpus is"
  echo "  restored before every run. CPU is user + system time of the command and its children;"
  echo "  peak RSS is that of the largest single process (GNU time's %M)."
  echo
  echo "## Real work"
  echo
  echo "| command | workers | wall (s) | lower bound (s) | CPU (s) | peak RSS (MiB) |"
  echo "|---|---|---|---|---|---|"
  for t in $workers; do
    row "shrinkdir-$t" "shrinkdir DIR/ $t $LEVEL" "$t"
    row "xargs-$t" "xargs -P $t -n 1 optipng" "$t"
    row "parallel-$t" "parallel -j $t optipng" "$t"
  done
  row "sequential-1" "one optipng over all files" 1
  row "xargs-sh-order-$cores" "xargs -P $cores sh -c 'optipng ...', shrinkdir's order" "$cores"
  row "largest-$cores" "shrinkdir --largest-first DIR/ $cores $LEVEL" "$cores"
  echo
  echo "The lower bound is the least time the workers can take over these files, from each"
  echo "file's optipng time alone (see [The order of the queue](#the-order-of-the-queue)). It"
  echo "counts one optipng process a file: the one optipng over all files starts once, and may"
  echo "come in under it."
  echo
  echo "The last row does by hand what shrinkdir does by design: one \`sh -c\` per file, BMP files"
  echo "first and then PNG files, each in directory order. Against it, shrinkdir less its start"
  echo "pause takes $(ratio "$(echo "$(median "$work/times/shrinkdir-$cores" 1) - $START_PAUSE" | bc -l)" \
    "$(median "$work/times/xargs-sh-order-$cores" 1)") of the time."
  echo
  echo "![Wall time against workers](bench-workers.png)"
  echo
  order_report
  echo
  echo "## Per-file overhead"
  echo
  echo "$o_files empty files, with a do-nothing \`optipng\` (/bin/true) first on PATH, $cores workers."
  echo
  echo "| command | ms per file |"
  echo "|---|---|"
  printf '| shrinkdir | %.3f (%.3f without the %s s start pause) |\n' "$s_ms" "$s_ms_net" "$START_PAUSE"
  printf "| xargs -P %s -n 1 sh -c 'optipng ... \"\$1\"' | %.3f |\n" "$cores" "$x_ms"
  echo
  echo "With a tool that rewrites every file (a copy of \`samples/checkerboard.png\`), so that"
  echo "shrinkdir makes a working copy of each, checks the result, gives it the original's"
  echo "attributes, writes it to disk and renames it into place:"
  echo
  echo "| command | ms per file |"
  echo "|---|---|"
  printf '| shrinkdir, without the start pause | %.3f |\n' "$c_ms_net"
  printf "| xargs -P %s -n 1 sh -c 'optipng ... \"\$1\"' | %.3f |\n" "$cores" "$cx_ms"
  echo
  echo "## Tiny files"
  echo
  tiny_report
  echo
  echo "## Re-runs with --cache"
  echo
  echo "$rerun_files PNG icons that a run has already optimised, again at level $LEVEL with one worker:"
  echo "without the cache optipng runs on every file and leaves each as it is; with a cache that an"
  echo "earlier run filled, none is handed to it. Both outputs are compared byte for byte in every run."
  echo
  rerun_rows
  echo
  echo "## The pixel check and hashing"
  echo
  echo "Every result is decoded with libpng and compared with its original before it replaces"
  echo "it; --cache hashes each PNG (OpenSSL's SHA-256) before the tool runs. Both read files in"
  echo "128 KiB pieces. Peak RSS is GNU time's %M, the largest of the program and each of its"
  echo "children: with the tools below (sh and cp, or nothing) that is the program's own peak,"
  echo "and in any case a bound on it."
  echo
  echo "| run | peak RSS (MiB) |"
  echo "|---|---|"
  printf '| a %sx%s PNG (8-bit RGB plasma, %s bytes); the tool writes the same pixels encoded otherwise, so both are decoded whole, compared and the result committed | %s |\n' \
    "$BIG" "$BIG" "$(stat -c %s "$big/plain.png")" "$big_plain_mib"
  printf '| the same image, interlaced: held whole in its own form (%s MiB of pixels) by design | %s |\n' \
    "$(echo "$BIG * $BIG * 3 / 1048576" | bc -l | xargs printf '%.1f')" "$big_interlaced_mib"
  printf '| a %s MiB file of random bytes with --cache, cache empty: hashed, copied, a do-nothing tool, recorded | %s |\n' \
    "$HUGE_MIB" "$huge_fresh_mib"
  printf '| the same, with the cache that run filled: hashed only | %s |\n' "$huge_cached_mib"
  echo
  printf 'The tool that rewrites the image peaks at %.1f MiB by itself.\n' \
    "$(echo "$big_tool_kib / 1024" | bc -l)"
  echo
  echo "Hashing the $HUGE_MIB MiB file from the page cache: the run with a filled cache, less a run"
  echo "over one small file with its own filled cache (start, start pause, \`optipng -v\`), against"
  echo "\`sha256sum\` of the same file:"
  echo
  echo "| hashing | wall (s) | MiB/s | CPU (s) | MiB/s of CPU |"
  echo "|---|---|---|---|---|"
  printf '| shrinkdir --cache | %.2f | %s | %.2f | %s |\n' "$hash_wall" "$(speed "$hash_wall")" \
    "$hash_cpu" "$(speed "$hash_cpu")"
  printf '| sha256sum | %.2f | %s | %.2f | %s |\n' "$sum_wall" "$(speed "$sum_wall")" "$sum_cpu" \
    "$(speed "$sum_cpu")"
  echo
  echo "The check's share of the CPU of real work ($corpus_files files, $cores workers):"
  echo
  echo "| CPU | s | share of the run's |"
  echo "|---|---|---|"
  printf '| the run: the program and its children (sh, optipng) | %.2f | 100 %% |\n' "$run_cpu"
  printf '| the program alone, all its threads | %.3f | %.2f %% |\n' "$own_cpu" "$own_percent"
  printf '| the pixel check alone, on the %s pairs of files that run checked | %.3f | %.2f %% |\n' \
    "$check_pairs" "$check_cpu" "$check_percent"
  echo
  echo "The program's own CPU is read from /proc before it is reaped (\`bench/own_cpu.cc\`): it"
  echo "bounds the check from above, but holds all the rest of the program's work too, mostly the"
  echo "kernel's, making a working copy of each file and committing it. \`bench/check_cpu.cc\`"
  echo "builds the program's own check code into a program of its own and runs exactly the checks"
  echo "the run made: each PNG that optipng rewrote against its original, and each BMP's new PNG"
  echo "decoded whole, read in 128 KiB pieces as the run reads them (the mean of 5 rounds)."
  echo
  echo "## Scale"
  echo
  printf '%s files with the do-nothing tool, %s workers: %.2f s wall, peak RSS %.1f MiB.\n' \
    "$SCALE_FILES" "$cores" "$scale_wall" "$scale_mib"
  echo
  echo "## Targets"
  echo
  echo "| target | measured | |"
  echo "|---|---|---|"
  printf '| real work: wall ≤ 1.03 × xargs -P %s + %s s | %.2f s against %.2f s (ratio %s) | %s |\n' \
    "$cores" "$START_PAUSE" "$s_wall" "$(echo "$x_wall * 1.03 + $START_PAUSE" | bc -l)" "$real_ratio" \
    "$(verdict "$real_ratio" 1)"
  printf '| per-file overhead ≤ 1.10 × xargs through sh -c | %.3f ms against %.3f ms (ratio %s, %s with the pause) | %s |\n' \
    "$s_ms_net" "$x_ms" "$(ratio "$s_ms_net" "$x_ms")" "$(ratio "$s_ms" "$x_ms")" \
    "$(verdict "$(ratio "$s_ms_net" "$x_ms")" 1.10)"
  printf '| peak RSS ≤ 16 MiB at %s files | %.1f MiB | %s |\n' "$SCALE_FILES" "$scale_mib" \
    "$(verdict "$scale_mib" 16)"
  printf '| re-run with --cache: CPU < 5 %% of a re-run without | %.3f s against %.3f s (%.2f %%), outputs identical | %s |\n' \
    "$rerun_cache_cpu" "$rerun_plain_cpu" "$rerun_percent" "$(verdict "$rerun_percent" 5)"
  real_target
  order_targets
  tiny_target
  printf '| peak RSS < 32 MiB on a %sx%s PNG, the check run whole | %s MiB | %s |\n' "$BIG" "$BIG" \
    "$big_plain_mib" "$(verdict "$big_plain_mib" 31.999)"
  printf '| peak RSS < 32 MiB on a %s MiB file with --cache | %s MiB | %s |\n' "$HUGE_MIB" \
    "$huge_fresh_mib" "$(verdict "$huge_fresh_mib" 31.999)"
  printf '| hashing at sha256sum'"'"'s speed or better | %s MiB/s against %s MiB/s (wall), %s against %s (CPU) | %s |\n' \
    "$(speed "$hash_wall")" "$(speed "$sum_wall")" "$(speed "$hash_cpu")" "$(speed "$sum_cpu")" \
    "$(verdict "$(echo "r = $hash_wall / $sum_wall; c = $hash_cpu / $sum_cpu; if (c > r) r = c; r" | bc -l)" 1)"
  printf '| pixel check ≤ 3 %% of the CPU of real work | %.2f %% (the program'"'"'s own CPU, all of it: %.2f %%) | %s |\n' \
    "$check_percent" "$own_percent" "$(verdict "$check_percent" 3)"
  echo
  printf 'Real work against xargs -P %s: each worker waits %s s before its first file, by design,\n' \
    "$cores" "$START_PAUSE"
  printf 'which alone is %.0f %% of what xargs takes here. The rest of the difference is one `sh -c`\n' \
    "$(echo "100 * $START_PAUSE / $x_wall" | bc -l)"
  echo "per file and shrinkdir's order (the last row of Real work does both by hand), and the pixel"
  printf 'check: %.3f s of CPU, about %.3f s of wall over %s workers.\n' "$check_cpu" \
    "$(echo "$check_cpu / $cores" | bc -l)" "$cores"
} >"$docs/benchmarks.md"

# Wall time against workers, one line per way of running the tool.
for tool in shrinkdir xargs parallel; do
  for t in $workers; do echo "$t $(median "$work/times/$tool-$t" 1)"; done >"$work/plot-$tool"
done
gnuplot <<PLOT
set terminal pngcairo size 800,500 font ",11"
set output "$docs/bench-workers.png"
set title "Wall time over $corpus_files files (median of $RUNS runs, $cores cores)"
set xlabel "workers"
set ylabel "wall time (s)"
set xtics (${workers//$'\n'/, })
set yrange [0:*]
set key top right
set grid
plot "$work/plot-shrinkdir" with linespoints lw 2 title "shrinkdir", \
     "$work/plot-xargs" with linespoints lw 2 title "xargs -P", \
     "$work/plot-parallel" with linespoints lw 2 title "parallel -j", \
     $(median "$work/times/sequential-1" 1) with lines dashtype 2 title "one sequential optipng"
PLOT
echo "wrote $docs/benchmarks.md and $docs/bench-workers.png" >&2
