#!/bin/sh
# build-locales.sh FOLDER LOCALE...: compiles the C library's UTF-8 data of each locale
# ("de_DE") into FOLDER, to be read through LOCPATH, so that the tests find the locales they read
# on a system that has generated none. A locale it cannot build (no i18n sources: Debian's
# "locales" package) is left out; the tests that need it skip and say so.
set -u
folder=$1
shift
mkdir -p "$folder"
for name in "$@"; do
    target="$folder/$name.utf8"
    [ -f "$target/LC_TIME" ] && continue
    if ! localedef -i "$name" -f UTF-8 "$target" >/dev/null 2>&1 || [ ! -f "$target/LC_TIME" ]; then
        rm -rf "$target"
        echo "build-locales.sh: could not build $name.UTF-8 (is the locales package installed?)" >&2
    fi
done
exit 0
