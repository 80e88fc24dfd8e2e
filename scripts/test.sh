#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the optimised Linux
# build, the sanitizer builds, the fuzz targets, the Windows build under Wine
# (with a Windows optipng.exe built from source), and the packages.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
cd "$root"

install_missing "${BUILD_PACKAGES[@]}" libgtest-dev googletest clang libclang-rt-dev dpkg-dev file \
  man-db locales lintian acl attr bash-completion exfat-fuse exfatprogs ntfs-3g btrfs-progs xfsprogs \
  "${WINDOWS_PACKAGES[@]}"
jobs=$(nproc)

# run_tests PRESET [CMAKE_ARGUMENTS...]; ctest_options holds more for ctest.
ctest_options=()
run_tests() {
  local preset=$1
  shift
  echo "=== $preset ==="
  cmake --preset "$preset" -DSHRINKDIR_BUILD_TESTS=ON -DSHRINKDIR_WERROR=ON "$@" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs" "${ctest_options[@]}"
}

run_tests linux

# The lock rules (GUARDED_BY, REQUIRES, EXCLUDES), checked by clang's
# -Wthread-safety as errors: building is the check, so the tests that the
# linux build ran are not run again.
echo "=== clang (lock rules) ==="
cmake --preset clang -DSHRINKDIR_BUILD_TESTS=ON >/dev/null
cmake --build --preset clang -j"$jobs"
run_tests asan
run_tests tsan

# A few seconds per fuzz target here; see the README for longer runs.
echo "=== fuzz ==="
cmake --preset fuzz -DSHRINKDIR_WERROR=ON >/dev/null
cmake --build --preset fuzz -j"$jobs"
for target in pattern name pixels; do
  # A target with seeds starts from a copy of them: libFuzzer adds to its corpus.
  corpus=()
  if [ -d "tests/fuzz/seeds/$target" ]; then
    rm -rf "build/fuzz/corpus-$target"
    cp -r "tests/fuzz/seeds/$target" "build/fuzz/corpus-$target"
    corpus=("build/fuzz/corpus-$target")
  fi
  # No single allocation may pass the pixel check's held limit in its target
  # (64 MiB) by more than a few rows: libFuzzer's own default is 2 GiB.
  if ! output=$(build/fuzz/tests/fuzz/${target}_fuzzer -max_total_time="${FUZZ_SECONDS:-5}" \
      -max_len=300 -malloc_limit_mb=72 -artifact_prefix=build/fuzz/ "${corpus[@]}" 2>&1); then
    echo "$output"
    exit 1
  fi
  echo "${target}_fuzzer: ${output##*$'\n'}"
done

# Make the tests' Wine prefix once, before tests start two at a time: a
# first start of Wine is slow and can trip a test that happens to race it.
mkdir -p build/windows
WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all wineboot --init >/dev/null 2>&1
WINEPREFIX="$root/build/windows/wineprefix" wineserver -w
# A second prefix stands in for another session or machine (tests/second_prefix.sh).
WINEPREFIX="$root/build/windows/wineprefix-second" WINEDEBUG=-all wineboot --init >/dev/null 2>&1
WINEPREFIX="$root/build/windows/wineprefix-second" wineserver -w
optipng_exe=$(scripts/build-optipng-windows.sh)
scripts/build-libpng-windows.sh >/dev/null
# Wine itself fails now and then when the machine is busy: its cmd.exe finds
# no program on PATH ("Can't recognize ..."), about once in a thousand starts
# seen here, with optipng.exe in place all along. A Windows test that fails
# is therefore run again, up to twice; ctest prints every failed attempt, and
# a test that fails each time fails the stage. The Linux builds run once.
ctest_options=(--repeat until-pass:3)
run_tests windows -DSHRINKDIR_TEST_OPTIPNG="$optipng_exe"

echo "=== packages ==="
scripts/check-packages.sh
