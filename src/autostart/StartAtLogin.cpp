#include "autostart/StartAtLogin.h"

#include <optional>

namespace tallyglass {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The value of key in the [Desktop Entry] group, trimmed; nothing when the key is absent.
std::optional<std::string_view> mainGroupValue(std::string_view text, std::string_view key) {
    bool inMainGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (inMainGroup && equals != std::string_view::npos &&
            trimmed(line.substr(0, equals)) == key) {
            return trimmed(line.substr(equals + 1));
        }
    }
    return std::nullopt;
}

}  // namespace

bool isOwnAutostartEntry(std::string_view text) {
    return mainGroupValue(text, autostartMarkerKey) == "true";
}

bool isSwitchedOffEntry(std::string_view text) {
    return mainGroupValue(text, "Hidden") == "true" ||
           mainGroupValue(text, "X-GNOME-Autostart-enabled") == "false";
}

StartAtLoginState StartAtLogin::state() {
    const auto text = folder_.read();
    if (!text) {
        return StartAtLoginState::off;
    }
    if (!isOwnAutostartEntry(*text)) {
        return StartAtLoginState::userEntry;
    }
    // A desktop's own autostart settings may switch our entry off in place.
    return isSwitchedOffEntry(*text) ? StartAtLoginState::off : StartAtLoginState::on;
}

StartAtLoginState StartAtLogin::setEnabled(bool enabled) {
    const StartAtLoginState current = state();
    if (current == StartAtLoginState::userEntry) {
        throw StartAtLoginError(folder_.entryPath() +
                                " was not written by Tallyglass; it is left as it is.");
    }
    if (enabled) {
        folder_.write(entryText_);
        return StartAtLoginState::on;
    }
    if (current == StartAtLoginState::on) {
        folder_.remove();
    }
    // Our entry switched off elsewhere stays as it is: it starts nothing.
    return StartAtLoginState::off;
}

}  // namespace tallyglass
