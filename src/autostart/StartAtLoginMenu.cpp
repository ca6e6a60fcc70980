/*
 * Turns the state of the autostart entry into a menu item and carries the user's switch back to
 * the entry. A null folder_ means there is no folder to work on: item() then shows problem_ in a
 * disabled item and toggle() returns it. Otherwise both build a fresh StartAtLogin over the
 * folder, and lastError_ is what passes between them, set by toggle() and shown by item().
 */
#include "autostart/StartAtLoginMenu.h"
#include "text/Catalogue.h"

namespace tallyglass {

StartAtLoginMenu::StartAtLoginMenu(std::unique_ptr<AutostartFolder> folder, std::string problem,
                                   std::string entryText)
    : folder_(std::move(folder)), problem_(std::move(problem)), entryText_(std::move(entryText)) {}

StartAtLoginMenu StartAtLoginMenu::forEnvironment(const Environment& environment,
                                                  const std::string& runningCommand) {
    auto entry = autostartEntryText(autostartExecPath(runningCommand, environment));
    try {
        return StartAtLoginMenu(
            std::make_unique<XdgAutostartFolder>(autostartFolderPath(environment)), {},
            std::move(entry));
    } catch (const Error& error) {
        return StartAtLoginMenu(nullptr, error.shownText());
    }
}

StartAtLoginMenuItem StartAtLoginMenu::item() {
    if (!folder_) {
        return {.checked = false, .enabled = false, .note = problem_};
    }
    StartAtLoginMenuItem item;
    try {
        switch (StartAtLogin(*folder_).state()) {
            case StartAtLoginState::off:
                break;
            case StartAtLoginState::on:
                item.checked = true;
                break;
            case StartAtLoginState::userEntry:
                // It starts Tallyglass at login, but only its owner may change it.
                item.checked = true;
                item.enabled = false;
                // TRANSLATORS: {path} is the user's own autostart entry.
                item.note = Catalogue::format(Catalogue::tr("Set by your own {path}"),
                                              {{"path", folder_->entryPath()}});
                break;
        }
    } catch (const Error& error) {
        // When state() throws, the item keeps its defaults, unchecked and enabled, and this read
        // error is shown instead of lastError_.
        item.note = error.shownText();
        return item;
    }
    // A kept toggle failure replaces even the note about a user's own entry.
    if (!lastError_.empty()) {
        item.note = lastError_;
    }
    return item;
}

std::string StartAtLoginMenu::toggle(bool enabled) {
    if (!folder_) {
        return problem_;
    }
    try {
        StartAtLogin(*folder_, entryText_).setEnabled(enabled);
        // Reached only when setEnabled() did not throw, so a kept error disappears with the next
        // success.
        lastError_.clear();
    } catch (const Error& error) {
        lastError_ = error.shownText();
        return error.description();
    }
    return {};
}

}  // namespace tallyglass
