# The Debian package: `cmake --build --preset release --target package` writes
# build/release/tallyglass_<version>_<arch>.deb. Its Depends come from the shared libraries the
# executable links (dpkg-shlibdeps), and from what the tray program loads at run time that the
# scan cannot see; it has no maintainer scripts, since desktop entries, icons, man pages and
# metainfo are picked up by the triggers of the packages that read them.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallyglass)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tallyglass developers")
set(CPACK_PACKAGE_CONTACT "The Tallyglass developers <tallyglass@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray gauge of the weekly Codex usage quota")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT TALLYGLASS_PROJECT_URL STREQUAL "")
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TALLYGLASS_PROJECT_URL})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The popover's symbols are Adwaita's symbolic SVGs, which Qt draws only with its SVG icon engine
# (a plugin): without either they are missing or replaced by cruder icons. The scan's libraries
# are added after these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, adwaita-icon-theme")
# It runs without them: Qt's Wayland platform (else Qt goes through XWayland), and the
# certificate authorities of the update check (else the check fails and says so).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, ca-certificates")
# CPack puts the summary first and indents each line; an empty line becomes the " ." separator.
set(CPACK_PACKAGE_DESCRIPTION
"Tallyglass watches how much of the weekly usage quota of the Codex coding
agent is left and when it resets. It lives in the system tray as a
nine-cell gauge that fills with the remaining quota; clicking it opens a
popover with the details. Desktop notifications warn when the quota runs
low, runs out or refills, and when a banked reset credit is about to expire.

It reads its figures from the user's installed Codex command-line program
and also runs headless, printing the status as text, JSON or a Waybar
module. It keeps the readings of the last eight weeks in a history file,
~/.local/state/tallyglass/history.sqlite3 (under XDG_STATE_HOME when set),
so that the week's pace and picture survive a restart; its only other file
is the autostart entry that Start at Login writes.")

include(CPack)
