// The notice posted when no tray host is there: the advice fits the desktop it is read on.

#include <gtest/gtest.h>

#include "ui/NoTrayNotice.h"

namespace tallyglass {
namespace {

// The desktop name is a colon-separated list, and one GNOME entry is enough, wherever it stands.
// GNOME-Flashback counts because the name is followed by a hyphen; GNOMEISH doesn't, so a plain
// prefix match would fail here.
TEST(NoTrayNoticeTest, GnomeIsToldOfTheExtensionByItsPackageOthersOfATray) {
    struct Case {
        const char* desktop;
        bool gnome;
    };
    const Case cases[] = {
        {"GNOME", true},
        {"ubuntu:GNOME", true},
        {"GNOME-Classic:GNOME", true},
        {"KDE", false},
        {"XFCE", false},
        {"", false},
        {"GNOMEISH:sway", false},
        {"sway:GNOME-Flashback", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        EXPECT_EQ(isGnomeDesktop(c.desktop), c.gnome);
        const NoTrayNotice notice = noTrayNotice(c.desktop);
        EXPECT_EQ(notice.summary, "Tallyglass has no tray to show its icon in");
        EXPECT_EQ(notice.body.find("gnome-shell-extension-appindicator") != std::string::npos,
                  c.gnome);
        EXPECT_NE(notice.body.find("tallyglass --watch"), std::string::npos);
        // The log line holds the whole body, so someone reading just the log gets the same advice.
        EXPECT_NE(notice.logLine.find(notice.body), std::string::npos);
    }
}

}  // namespace
}  // namespace tallyglass
