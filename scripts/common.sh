# Helpers shared by the project's scripts. Source it; do not run it.

# apt-get and dpkg need the sbin directories, which a caller's PATH (or an
# empty environment) may lack; what the caller put first still comes first.
export PATH="${PATH:+$PATH:}/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Installs the Debian packages among "$@" that are not installed yet. That
# takes root: run as root, or have sudo.
install_missing() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "$(basename "$0"): missing packages: ${missing[*]}; as root, run: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# The packages every build needs.
BUILD_PACKAGES=(cmake make g++ optipng libpng-dev libssl-dev zlib1g-dev nlohmann-json3-dev)

# What cross-compiling for Windows and testing under Wine need.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64)

# The OptiPNG 0.7.7 release tarball that the npm package optipng-bin@9.0.0
# ships, checked against a pinned hash, unpacked into DIR (optipng-0.7.7/).
# `npm pack` fetches the package without running any of its scripts. The
# Windows builds take optipng.exe, and libpng's own sources, from it.
OPTIPNG_SOURCE_SHA256=4f32f233cef870b3f95d3ad6428bfe4224ef34908f1b42b0badf858216654452
unpack_optipng_source() {
  local dir=$1
  # Debian's npm conflicts with a Node.js installed from elsewhere, which brings its own.
  command -v npm >/dev/null || install_missing npm
  (cd "$dir" && npm pack optipng-bin@9.0.0 --ignore-scripts --cache "$dir/npm-cache" \
    --loglevel=error >/dev/null)
  tar -xzf "$dir/optipng-bin-9.0.0.tgz" -C "$dir" package/vendor/source/optipng.tar.gz
  local tarball=$dir/package/vendor/source/optipng.tar.gz
  local actual
  actual=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$actual" != "$OPTIPNG_SOURCE_SHA256" ]; then
    echo "optipng.tar.gz from optipng-bin@9.0.0 has sha256 $actual, expected $OPTIPNG_SOURCE_SHA256" >&2
    return 1
  fi
  tar -xzf "$tarball" -C "$dir"
}
