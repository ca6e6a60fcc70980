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
    # a tray as wide as its icons (the panel read from its own pixels)
    trayer
    # the desktops' own shells: GNOME Shell 43 with its AppIndicator extension (gjs runs its
    # notification server, and the tests' look at its windows and pixels, with GdkPixbuf)
    gnome-shell gnome-shell-extension-appindicator gjs gir1.2-gdkpixbuf-2.0
    # KDE Plasma 5.27: its shell, window manager, activity manager and kded5 (the tray's watcher)
    plasma-desktop plasma-workspace kwin-x11 kactivitymanagerd kded5
    # Xfce 4.18: its panel, window manager, settings daemon and notification server
    xfce4-panel xfwm4 xfconf xfce4-notifyd
    # busctl, which "dunstctl history" calls
    systemd
    tzdata time
    # the C library's locale sources, from which the tests build the locales they read
    locales
    # the installed tree and the Debian package: validators, lintian, the completions' shells
    desktop-file-utils appstream lintian man-db bash-completion zsh fish
    # the catalogues (msgfmt, xgettext) and the locales the translated tests run in
    gettext locales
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

# The locales the translated outputs are tested in; locale-gen only when one is missing.
test_locales=(de_DE.UTF-8 fr_FR.UTF-8 es_ES.UTF-8 pt_BR.UTF-8 en_US.UTF-8 en_GB.UTF-8)
missing_locales=()
for l in "${test_locales[@]}"; do
    locale -a 2>/dev/null | grep -qix "${l/UTF-8/utf8}" || missing_locales+=("$l")
done
if [ "${#missing_locales[@]}" -gt 0 ]; then
    for l in "${missing_locales[@]}"; do
        grep -qx "$l UTF-8" /etc/locale.gen 2>/dev/null ||
            echo "$l UTF-8" | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
    done
    "${sudo_cmd[@]}" locale-gen >/dev/null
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
