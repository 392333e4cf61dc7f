# Debian 12 packages: the groups the tools need, and the one way a missing one is installed.
# Sourced by the shell tools (tools/test, tools/run, tools/fuzz); tools/release runs it through
# tools/lib/install-packages.
#
#   kb_install_packages WHO ITEM...
#
# Each ITEM is a package name or @GROUP, one of the groups below. The packages that dpkg does not
# list as installed are installed with apt-get (one update, one install), as root or through
# sudo; a package named twice is asked for once. WHO starts every line it writes ("tools/run:
# installing the missing packages: ..."). On failure it writes what apt-get said and returns 1;
# without dpkg (not Debian) it names the packages to check and returns 0.

# kb_package_group NAME: the packages of a group, on one line.
kb_package_group() {
  case $1 in
    # Every build of the program, a release build included; the Linux program's desktop tray
    # and icon are built against sd-bus and libpng.
    build) echo cmake ninja-build g++ pkg-config libgcrypt20-dev nlohmann-json3-dev \
      libcurl4-openssl-dev ;;
    linux-build) echo libsystemd-dev libpng-dev ;;
    # The development presets build their tests, and their Python tests run under pytest.
    test-build) echo googletest python3-pytest ;;
    # The Windows program, cross-built with mingw-w64.
    windows-build) echo g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev \
      libgpg-error-mingw-w64-dev ;;
    # The Windows program run under Wine, in a virtual display (tools/lib/wine.sh).
    wine) echo wine wine64 xvfb ;;
    *) return 1 ;;
  esac
}

kb_install_packages() {
  local who=$1 item group package
  shift
  local wanted=() missing=()
  local -A seen=()
  for item in "$@"; do
    if [[ $item == @* ]]; then
      group=$(kb_package_group "${item#@}") ||
        { echo "$who: no package group named ${item#@}" >&2; return 1; }
      read -r -a group <<<"$group"
    else
      group=("$item")
    fi
    for package in "${group[@]}"; do
      [[ -z ${seen[$package]:-} ]] || continue
      seen[$package]=1
      wanted+=("$package")
    done
  done
  if ! command -v dpkg-query >/dev/null; then
    echo "$who: not a Debian system: make sure these are installed: ${wanted[*]}" >&2
    return 0
  fi
  for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      echo "$who: missing packages: ${missing[*]}; install them as root:" \
        "apt-get install ${missing[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "$who: installing the missing packages: ${missing[*]}" >&2
  # Quiet while it works; what it said when it fails.
  local out
  if ! out=$("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq 2>&1); then
    printf '%s\n' "$out" >&2
    echo "$who: apt-get update failed" >&2
    return 1
  fi
  if ! out=$("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" 2>&1); then
    printf '%s\n' "$out" >&2
    echo "$who: apt-get install ${missing[*]} failed" >&2
    return 1
  fi
}
