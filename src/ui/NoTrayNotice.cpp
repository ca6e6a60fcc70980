/*
 * Builds the one message posted when the session has no tray, with advice for GNOME or for other
 * desktops picked from the desktop list. The chosen English texts are used twice: translated for
 * the notice, and joined as they are into the log line.
 */
#include "ui/NoTrayNotice.h"

#include "text/Catalogue.h"
#include "ui/DesktopStyle.h"

namespace tallyglass {

bool isGnomeDesktop(std::string_view currentDesktop) {
    return namesDesktop(currentDesktop, "GNOME") || namesDesktop(currentDesktop, "GNOME-Classic") ||
           namesDesktop(currentDesktop, "GNOME-Flashback");
}

NoTrayNotice noTrayNotice(std::string_view currentDesktop) {
    using Catalogue::marked;
    using Catalogue::tr;
    // Stays an untranslated literal here because the same pointer feeds both tr and the log line.
    // Translating at this point would put translated words in the log.
    const char* summary = marked("Tallyglass has no tray to show its icon in");
    // Advice and the closing sentence are one text each, so that a translation reads whole.
    const char* body =
        isGnomeDesktop(currentDesktop)
            ? marked(
                  "GNOME shows tray icons only with the AppIndicator extension: install "
                  "gnome-shell-extension-appindicator and switch it on in Extensions, and the "
                  "icon appears in the top bar. A bar can show tallyglass --watch instead. Until "
                  "then the status is shown in a window.")
            : marked(
                  "No system tray runs in this session: add a tray (notification area) to the "
                  "panel and the icon appears there, or show tallyglass --watch in a bar. Until "
                  "then the status is shown in a window.");
    // The log keeps the English words.
    return {tr(summary), tr(body), std::string(summary) + ". " + body};
}

}  // namespace tallyglass
