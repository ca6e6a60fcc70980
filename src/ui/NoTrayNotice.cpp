#include "ui/NoTrayNotice.h"

namespace tallyglass {

bool isGnomeDesktop(std::string_view currentDesktop) {
    while (!currentDesktop.empty()) {
        const auto colon = currentDesktop.find(':');
        const std::string_view name = currentDesktop.substr(0, colon);
        if (name == "GNOME" || name == "GNOME-Classic" || name == "GNOME-Flashback") {
            return true;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        currentDesktop.remove_prefix(colon + 1);
    }
    return false;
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
