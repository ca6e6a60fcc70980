#pragma once

#include <string>
#include <string_view>

namespace tallyglass {

// The one notice posted when no tray host is there: why nothing sits in the panel and what to do,
// worded for the desktop (XDG_CURRENT_DESKTOP, a colon-separated list such as "ubuntu:GNOME").
struct NoTrayNotice {
    std::string summary;
    std::string body;
    // The same advice on one line, for the log.
    std::string logLine;
};

NoTrayNotice noTrayNotice(std::string_view currentDesktop);

// True when the list names GNOME (stock GNOME Shell shows no tray icons without an extension).
bool isGnomeDesktop(std::string_view currentDesktop);

}  // namespace tallyglass
