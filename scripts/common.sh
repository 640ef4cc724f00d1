# Shared set-up for run.sh and test.sh: install what is missing, then configure and build.
# Sourced, not executed.

ORVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ORVANE_BUILD_DIR="${ORVANE_BUILD_DIR:-$ORVANE_ROOT/build}"

ORVANE_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-websockets-dev qt6-httpserver-dev
  qt6-image-formats-plugins qt6-translations-l10n libgl-dev
  libzstd-dev zstd zlib1g-dev libssl-dev libgmime-3.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth ffmpeg fonts-noto-cjk strace iproute2
  libpulse-dev pulseaudio pulseaudio-utils
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev sqlite3 libicu-dev
  libpq-dev postgresql-15
  nginx-light haproxy prometheus lintian desktop-file-utils
  chromium
)

orvane_log() { printf '[orvane] %s\n' "$*" >&2; }

orvane_install_packages() {
  local missing=() pkg status
  for pkg in "${ORVANE_PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { orvane_log "missing packages (${missing[*]}) and no sudo to install them"; return 1; }
    sudo=(sudo)
  fi
  orvane_log "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

orvane_build() {
  # ccache keyed on paths relative to the checkout, so a fresh clone elsewhere reuses the cache.
  export CCACHE_BASEDIR="$ORVANE_ROOT"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime,time_macros}"
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  if [[ ! -f "$ORVANE_BUILD_DIR/build.ninja" ]]; then
    cmake -S "$ORVANE_ROOT" -B "$ORVANE_BUILD_DIR" -G Ninja \
      -DCMAKE_BUILD_TYPE="${ORVANE_BUILD_TYPE:-Release}" "${launcher[@]}" >/dev/null
  fi
  cmake --build "$ORVANE_BUILD_DIR" --parallel "$(nproc)"
}
