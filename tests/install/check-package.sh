#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it as the archive would: lintian without
# errors, Depends filled in from the shared libraries and what the program loads besides, no
# maintainer scripts, the files under /usr. Then renders the popover with only the icon themes and
# Qt plugins that the package's Depends bring, and finds every symbol.
#
#   check-package.sh BUILD_DIR SYMBOL_CHECK [hardened]
# With "hardened", lintian must not report a hardening tag (a build with the distribution's flags).
set -euo pipefail
build=$1 symbol_check=$2
hardened=${3:-}

out=$(mktemp -d "${TMPDIR:-/tmp}/tallyglass-package-XXXXXX")
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/tallyglass_*.deb)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

dpkg-deb --info "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "Depends lacks the libraries: '$depends'"
# What the program loads that the library scan cannot see.
names() { tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/^ *//; s/ *$//' | grep -v '^$' | sort -u; }
for package in libqt6svg6 adwaita-icon-theme; do
    names <<<"$depends" | grep -qx "$package" || fail "Depends lacks $package: '$depends'"
done
recommends=$(dpkg-deb --field "$deb" Recommends)
for package in qt6-wayland ca-certificates; do
    names <<<"$recommends" | grep -qx "$package" || fail "Recommends lacks $package: '$recommends'"
done
[ "$(dpkg-deb --field "$deb" Section)" = utils ] || fail "Section is not utils"
mkdir "$out/control"
dpkg-deb --control "$deb" "$out/control"
for script in preinst postinst prerm postrm config; do
    [ ! -e "$out/control/$script" ] || fail "maintainer script $script"
done
outside=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -vx '\./' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
mkdir "$out/tree"
dpkg-deb --extract "$deb" "$out/tree"
grep -qx 'ExecStart=/usr/bin/tallyglass' "$out/tree/usr/lib/systemd/user/tallyglass.service" ||
    fail "the unit does not start /usr/bin/tallyglass"
[ -f "$out/tree/usr/share/zsh/vendor-completions/_tallyglass" ] || fail "zsh completion misplaced"
zcat "$out/tree/usr/share/man/man1/tallyglass.1.gz" | grep -q '/usr/share/doc/tallyglass/examples' ||
    fail "man page names other paths"

# The popover with only what Depends brings in (and what that depends on): the icon themes and Qt
# plugins of those packages, linked into a tree of their own, and nothing else of this machine's.
closure=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances $(names <<<"$depends") 2>/dev/null |
    grep -v '^[ <]' | sort -u)
sandbox="$out/sandbox"
# shellcheck disable=SC2086
{ dpkg -L $closure 2>/dev/null || true; } | /usr/bin/python3 -c '
import os, sys
root = sys.argv[1]
for path in (line.strip() for line in sys.stdin):
    if "/qt6/plugins/" in path:
        target = os.path.join(root, "plugins", path.split("/qt6/plugins/", 1)[1])
    elif path.startswith("/usr/share/icons/"):
        target = os.path.join(root, "share", path[len("/usr/share/"):])
    else:
        continue
    if os.path.isfile(path) and not os.path.lexists(target):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.symlink(path, target)
' "$sandbox"
mkdir -p "$out/home" "$out/runtime" && chmod 0700 "$out/runtime"
# A sanitizer build's settings (the tsan preset's suppressions) pass the clean environment.
sanitizer_settings=()
for name in ASAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do
    [ -z "${!name:-}" ] || sanitizer_settings+=("$name=${!name}")
done
env -i "${sanitizer_settings[@]}" HOME="$out/home" XDG_RUNTIME_DIR="$out/runtime" XDG_DATA_DIRS="$sandbox/share" \
    TALLYGLASS_QT_PLUGINS="$sandbox/plugins" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    "$symbol_check" 2>"$out/symbols.log" || { cat "$out/symbols.log" >&2; fail "symbols missing with only the package's Depends"; }

# Errors fail; warnings and the rest are shown.
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$out/lintian.log" ||
    fail "lintian reports errors"
if [ "$hardened" = hardened ] && grep -q 'hardening-' "$out/lintian.log"; then
    fail "lintian reports hardening tags: $(grep 'hardening-' "$out/lintian.log" | tr '\n' ' ')"
fi
[ "$failures" = 0 ]
