#!/usr/bin/env bash
# Installs the built tree into a temporary DESTDIR under PREFIX with `cmake --install`, checks
# that each file lands where the XDG and FHS rules put it, runs the installed program, and
# validates the desktop entry, metainfo, man page and completions.
#
#   check-install.sh BUILD_DIR SOURCE_DIR PREFIX APPSTREAM_ID
set -euo pipefail
build=$1 source=$2 prefix=$3 appstream_id=$4

stage=$(mktemp -d "${TMPDIR:-/tmp}/tallyglass-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

DESTDIR="$stage/root" cmake --install "$build" --prefix "$prefix" >"$stage/install.log" 2>&1 ||
    { cat "$stage/install.log" >&2; exit 1; }
root="$stage/root$prefix"

if [ "$prefix" = /usr ]; then zsh_dir=share/zsh/vendor-completions; else zsh_dir=share/zsh/site-functions; fi
case $prefix in
/usr | /usr/local) unit_dir=lib/systemd/user ;;
*) unit_dir=share/systemd/user ;;
esac
expected=(
    bin/tallyglass
    libexec/tallyglass/tallyglass-tray
    libexec/tallyglass/tallyglass-feed-fetcher
    share/applications/tallyglass.desktop
    "share/metainfo/$appstream_id.metainfo.xml"
    share/icons/hicolor/scalable/apps/tallyglass.svg
    share/man/man1/tallyglass.1.gz
    share/bash-completion/completions/tallyglass
    "$zsh_dir/_tallyglass"
    share/fish/vendor_completions.d/tallyglass.fish
    "$unit_dir/tallyglass.service"
    share/doc/tallyglass/copyright
    share/doc/tallyglass/changelog.gz
    share/doc/tallyglass/status.schema.json
    share/doc/tallyglass/examples/rate-limits.json
)
for language in de es fr pt_BR; do
    expected+=("share/locale/$language/LC_MESSAGES/tallyglass.mo")
done
for size in 16 22 24 32 48 64 128 256; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/tallyglass.png")
done
for file in "${expected[@]}"; do
    [ -f "$root/$file" ] || fail "missing $prefix/$file"
done
# Nothing else, and nothing outside the prefix.
actual=$(cd "$stage/root" && find . -type f | sed 's|^\.||' | sort)
wanted=$(printf "$prefix/%s\n" "${expected[@]}" | sort)
if [ "$actual" != "$wanted" ]; then
    fail "installed files differ from the expected tree:"
    diff <(echo "$wanted") <(echo "$actual") >&2 || true
fi
[ -x "$root/bin/tallyglass" ] || fail "bin/tallyglass is not executable"
[ -x "$root/libexec/tallyglass/tallyglass-tray" ] || fail "the tray program is not executable"

# Each PNG is what its folder says.
for size in 16 22 24 32 48 64 128 256; do
    png="$root/share/icons/hicolor/${size}x${size}/apps/tallyglass.png"
    [ -f "$png" ] || continue
    read -r width height < <(od -An -tu1 -j16 -N8 "$png" |
        awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
    [ "$width x $height" = "$size x $size" ] || fail "$size px icon is $width x $height"
done

# The installed program runs.
version=$("$root/bin/tallyglass" --version) || fail "--version failed"
project_version=$(sed -n 's/^project(Tallyglass VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[[ $version == "v$project_version ("*")" ]] || fail "--version printed '$version'"
status=0
output=$("$root/bin/tallyglass" --once --format json \
    --fixture "$root/share/doc/tallyglass/examples/rate-limits.json" \
    --notification-state denied) || status=$?
[ "$status" = 0 ] || fail "--once --fixture exited $status"
[[ $output == '{"schemaVersion":1,"state":"ready"'* ]] || fail "--once --fixture printed '$output'"
# The installed program finds its catalogues under its own prefix, not the configured one.
if locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
    german=$(env -u TALLYGLASS_LOCALEDIR LANG=de_DE.UTF-8 LC_ALL= LC_MESSAGES= LANGUAGE= \
        "$root/bin/tallyglass" --once \
        --fixture "$root/share/doc/tallyglass/examples/rate-limits.json") ||
        fail "--once under de_DE failed"
    [[ $german == *"diese Woche übrig"* ]] || fail "--once under de_DE printed '$german'"
fi
# Without a mode the installed program starts the installed tray program, which (without a
# display here) says so.
tray=$(env -i PATH=/usr/bin:/bin HOME="$stage" "$root/bin/tallyglass" 2>&1) || true
[[ $tray == *"no graphical session"* ]] || fail "the tray program did not start: '$tray'"

# The desktop entry, its id and the unit.
desktop="$root/share/applications/tallyglass.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Exec=tallyglass' "$desktop" || fail "desktop entry does not start tallyglass"
grep -qx 'Icon=tallyglass' "$desktop" || fail "desktop entry does not name the icon"
grep -q '^Terminal' "$desktop" && fail "desktop entry sets Terminal"
grep -qx "<launchable type=\"desktop-id\">tallyglass.desktop</launchable>" \
    <(sed 's/^ *//' "$root/share/metainfo/$appstream_id.metainfo.xml") ||
    fail "metainfo does not launch tallyglass.desktop"
grep -qx "<release version=\"$project_version\" date=\"[0-9-]*\"/>" \
    <(sed 's/^ *//' "$root/share/metainfo/$appstream_id.metainfo.xml") ||
    fail "metainfo has no release $project_version"
appstreamcli validate --no-net "$root/share/metainfo/$appstream_id.metainfo.xml" ||
    fail "appstreamcli validate"
# Both carry every catalogue's translation.
for language in de es fr pt_BR; do
    grep -q "^Comment\[$language\]=" "$desktop" || fail "desktop entry has no $language comment"
    grep -q "<summary xml:lang=\"$language\">" "$root/share/metainfo/$appstream_id.metainfo.xml" ||
        fail "metainfo has no $language summary"
done
unit="$root/$unit_dir/tallyglass.service"
grep -qx 'PartOf=graphical-session.target' "$unit" || fail "unit is not part of the session"
grep -qx "ExecStart=$prefix/bin/tallyglass" "$unit" || fail "unit does not start $prefix/bin/tallyglass"
if command -v systemd-analyze >/dev/null; then
    # Verifying resolves ExecStart, so point it at the staged program.
    sed "s|^ExecStart=.*|ExecStart=$root/bin/tallyglass|" "$unit" >"$stage/tallyglass.service"
    SYSTEMD_LOG_LEVEL=err systemd-analyze verify --man=no "$stage/tallyglass.service" ||
        fail "systemd-analyze verify"
fi

# The man page renders without warnings, also where the terminal has only ASCII (C, POSIX).
for locale in C.UTF-8 C POSIX; do
    warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l "$root/share/man/man1/tallyglass.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man page warnings under $locale: $warnings"
done

# The completions are valid in their shells.
bash_completion="$root/share/bash-completion/completions/tallyglass"
bash -n "$bash_completion" || fail "bash completion syntax"
listed=$("$root/bin/tallyglass" --help | grep -o -- '--[a-z][a-z-]*[a-z]' | sort -u)
if [ -f /usr/share/bash-completion/bash_completion ]; then
    # What bash offers for a line, through bash-completion as an interactive shell would.
    bash_offers() {
        bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"
            COMP_LINE=$2; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<"$2"
            [[ $2 == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
            _tallyglass tallyglass "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
            printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_completion" "$1" | sort
    }
    offered=$(bash_offers "tallyglass --")
    [ "$offered" = "$listed" ] || fail "bash offers '$offered', the help lists '$listed'"
    [ "$(bash_offers "tallyglass --format " | tr '\n' ' ')" = "csv json text waybar " ] ||
        fail "bash does not offer the formats"
    [ "$(bash_offers "tallyglass --notification-state=d")" = denied ] ||
        fail "bash does not complete a joined value"
fi
if command -v zsh >/dev/null; then zsh -n "$root/$zsh_dir/_tallyglass" || fail "zsh completion syntax"; fi
if command -v fish >/dev/null; then
    fish_completion="$root/share/fish/vendor_completions.d/tallyglass.fish"
    fish -n "$fish_completion" || fail "fish completion syntax"
    # fish offers exactly the long options the installed program's help lists.
    offered=$(fish --no-config -c "source '$fish_completion'; complete -C 'tallyglass --'" |
        cut -f1 | sort)
    [ "$offered" = "$listed" ] || fail "fish offers '$offered', the help lists '$listed'"
fi

# Each shell finds its completion where a user's default setup looks (a home prefix is the
# user's ~/.local), or the README says what to add for this kind of prefix.
case $prefix in
*/.local) user_home=${prefix%/.local} ;;
*) user_home=$stage/home ;;
esac
readme=$(cat "$source/README.md")
if command -v zsh >/dev/null; then
    if ! env -u FPATH HOME="$user_home" zsh -f -c 'print -l $fpath' | grep -qxF "$prefix/$zsh_dir"; then
        [[ $readme == *"fpath=(PREFIX/$zsh_dir \$fpath)"* ]] ||
            fail "zsh looks nowhere in $prefix/$zsh_dir and the README does not say what to add"
    fi
    # The README's line (the staged folder for PREFIX) makes compinit take the completion.
    env -u FPATH HOME="$stage" zsh -f -c "fpath=($root/$zsh_dir \$fpath); autoload -Uz compinit;
        compinit -u -d '$stage/zcompdump'; (( \$+_comps[tallyglass] ))" ||
        fail "zsh's compinit does not take the completion from its folder"
fi
if command -v fish >/dev/null; then
    fish_dir=share/fish/vendor_completions.d
    if ! env -u XDG_DATA_DIRS -u XDG_DATA_HOME HOME="$user_home" fish -c \
        'printf "%s\n" $fish_complete_path' | grep -qxF "$prefix/$fish_dir"; then
        [[ $readme == *"set -p fish_complete_path PREFIX/$fish_dir"* ]] ||
            fail "fish looks nowhere in $prefix/$fish_dir and the README does not say what to add"
    fi
fi

[ "$failures" = 0 ] || exit 1
echo "installed tree under $prefix: ${#expected[@]} files, all checks passed"
