# Shared by scripts/run and scripts/test: the packages the build needs and how to get them.
# shellcheck shell=bash

VESKU_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian 12 packages the build and the tests need. Add a package here when code starts to use it.
VESKU_PACKAGES=(
    g++ cmake ninja-build pkg-config ccache python3 openssl liblzf-dev libsqlite3-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    openssl zlib1g-dev gzip libjsoncpp-dev duktape-dev
    sqlite3 tinyproxy curl clang libmspack-dev gcab
    libx11-dev libxrandr-dev libpng-dev xvfb
    libfreetype-dev libfontconfig-dev fonts-dejavu-core libxext-dev
    libxtst-dev fonts-droid-fallback lld
    libdbus-1-dev dbus trayer xdg-utils desktop-file-utils
    xfwm4 xfce4-panel dbus-x11 x11-utils  # a real desktop (tests/e2e/desktop_runner.h, tests/e2e/desktop.py)
    rsync  # the reference of the peer benchmark's delta row
    liblzma-dev xz-utils
    iproute2 nftables  # the simulated address translation of tests/e2e/netns/
    chromium  # the embedded browser of the login dialog
    libnss3-tools  # certutil: the tests trust the fake's CA in a scratch home
    gdb  # the threads' stacks of an engine host that stopped answering (tests/e2e/cloud/harness.py)
)

# Installs whatever of VESKU_PACKAGES is missing; quiet, and only when something is missing.
vesku_install_packages() {
    local missing=() pkg
    for pkg in "${VESKU_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them (apt-get install ${missing[*]}) or run this script as root." >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# How many compile and test jobs run at once: all cores, unless VESKU_JOBS says fewer (several
# builds sharing one machine).
VESKU_JOBS=${VESKU_JOBS:-$(nproc)}

# vesku_build <build dir> <cmake args...>: configures (once) and builds everything.
vesku_build() {
    local dir=$1
    shift
    vesku_build_target "$dir" all "$@"
}

# vesku_build_target <build dir> <target> <cmake args...>: configures (once) and builds one target.
vesku_build_target() {
    local dir=$1 target=$2
    shift 2
    cmake -S "$VESKU_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$VESKU_JOBS" --target "$target"
}
