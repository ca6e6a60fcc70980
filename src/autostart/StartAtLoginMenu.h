#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "autostart/StartAtLogin.h"

namespace tallyglass {

// What the tray menu's "Start at Login" item shows.
struct StartAtLoginMenuItem {
    static constexpr std::string_view title = "Start at Login";

    bool checked = false;
    bool enabled = true;
    std::string note;  // a line shown under the item (a failure, a user's own entry); may be empty

    friend bool operator==(const StartAtLoginMenuItem&, const StartAtLoginMenuItem&) = default;
};

// The menu's side of the toggle: the item read afresh from the file each time the menu opens,
// and the error of a failed toggle kept to show there (the menu has closed by the time it fails).
class StartAtLoginMenu final {
public:
    // Without a folder (there is no home folder), `problem` is the note and nothing is written.
    explicit StartAtLoginMenu(std::unique_ptr<AutostartFolder> folder, std::string problem = {},
                              std::string entryText = autostartEntryText());
    // The user's XDG autostart folder for this environment, with an entry that starts
    // runningCommand (the absolute path of the program's `tallyglass`) where PATH would not.
    static StartAtLoginMenu forEnvironment(const Environment& environment,
                                           const std::string& runningCommand = {});

    StartAtLoginMenuItem item();
    // Switches the entry on or off. A failure is never thrown: it becomes the item's note until
    // the next toggle in the user's language, and is returned (empty on success) in English for
    // the log.
    std::string toggle(bool enabled);

private:
    std::unique_ptr<AutostartFolder> folder_;
    std::string problem_;
    std::string entryText_;
    std::string lastError_;
};

}  // namespace tallyglass
