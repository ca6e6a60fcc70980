#include "ui/NoTrayNotice.h"

#include "ui/DesktopStyle.h"

namespace tallyglass {

bool isGnomeDesktop(std::string_view currentDesktop) {
    return namesDesktop(currentDesktop, "GNOME") || namesDesktop(currentDesktop, "GNOME-Classic") ||
           namesDesktop(currentDesktop, "GNOME-Flashback");
}

NoTrayNotice noTrayNotice(std::string_view currentDesktop) {
    const std::string summary = "Tallyglass has no tray to show its icon in";
    std::string advice;
    if (isGnomeDesktop(currentDesktop)) {
        advice =
            "GNOME shows tray icons only with the AppIndicator extension: install "
            "gnome-shell-extension-appindicator and switch it on in Extensions, and the icon "
            "appears in the top bar. A bar can show tallyglass --watch instead.";
    } else {
        advice =
            "No system tray runs in this session: add a tray (notification area) to the panel "
            "and the icon appears there, or show tallyglass --watch in a bar.";
    }
    const std::string meanwhile = " Until then the status is shown in a window.";
    return {summary, advice + meanwhile, summary + ". " + advice + meanwhile};
}

}  // namespace tallyglass
