#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need, and the pinned Codex CLI
# that the integration tests talk to. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
    build-essential g++ cmake ninja-build pkg-config
    nlohmann-json3-dev libboost1.81-dev libboost-json1.81-dev libspdlog-dev libfmt-dev libsystemd-dev
    libsdbus-c++-dev uuid-dev
    # the readings store
    libsqlite3-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format
    qt6-base-dev libxcb1-dev
    # the popover's symbols: Adwaita as the fallback icon theme, and Qt's SVG icon engine for it
    adwaita-icon-theme libqt6svg6
    dbus-daemon dbus-bin dunst xvfb python3-dbus
    # the status output's schema, validated by the tests (Debian's /usr/bin/python3)
    python3-jsonschema
    # the tray tests' fake settings portal runs a GLib main loop
    python3-gi
    # certificates for the update tests' loopback HTTPS server
    openssl
    # the popover fit tests: the desktop fonts most Linux users have
    fonts-dejavu-core fonts-noto-core fonts-cantarell
    # the tray tests' hosts: tint2's XEmbed tray with openbox on Xvfb, Waybar's StatusNotifierItem
    # tray under sway (Qt's Wayland platform, grim for screenshots)
    tint2 openbox xdotool x11-utils sway waybar qt6-wayland grim
    # busctl, which "dunstctl history" calls
    systemd
    tzdata time
    # the C library's locale sources, from which the tests build the locales they read
    locales
    # the installed tree and the Debian package: validators, lintian, the completions' shells
    desktop-file-utils appstream lintian man-db bash-completion zsh fish
)
command -v npm >/dev/null 2>&1 || packages+=(npm)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

# The real peer, pinned, outside the tracked files: the version the tests were written against
# and a newer one whose package layout the native-program launch also recognises.
install_codex() {
    local codex_version=$1 codex_prefix=$2
    if [ ! -x "$codex_prefix/node_modules/.bin/codex" ] ||
        ! grep -q "\"version\": \"$codex_version\"" "$codex_prefix/node_modules/@openai/codex/package.json" 2>/dev/null; then
        mkdir -p "$codex_prefix"
        npm install --silent --no-audit --no-fund --prefix "$codex_prefix" "@openai/codex@$codex_version" >/dev/null
    fi
}
install_codex 0.169.0 "$here/.cache/codex-cli"
install_codex 0.177.3 "$here/.cache/codex-cli-0.177.3"
