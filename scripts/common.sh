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
BUILD_PACKAGES=(cmake make g++ optipng nlohmann-json3-dev)

# What cross-compiling for Windows and testing under Wine need.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64)
