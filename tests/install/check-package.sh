#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it as the archive would: lintian without
# errors, Depends filled in from the shared libraries, no maintainer scripts, the files under /usr.
#
#   check-package.sh BUILD_DIR [hardened]
# With "hardened", lintian must not report a hardening tag (a build with the distribution's flags).
set -euo pipefail
build=$1
hardened=${2:-}

out=$(mktemp -d "${TMPDIR:-/tmp}/tallyglass-package-XXXXXX")
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/tallyglass_*.deb)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

dpkg-deb --info "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "Depends lacks the libraries: '$depends'"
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

# Errors fail; warnings and the rest are shown.
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$out/lintian.log" ||
    fail "lintian reports errors"
if [ "$hardened" = hardened ] && grep -q 'hardening-' "$out/lintian.log"; then
    fail "lintian reports hardening tags: $(grep 'hardening-' "$out/lintian.log" | tr '\n' ' ')"
fi
[ "$failures" = 0 ]
