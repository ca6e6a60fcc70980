/*
 * Decides what the login entry must start, and reads, writes and removes that entry. To choose the
 * program, the running file is compared by device and inode with the first match on PATH, and a
 * path that must be spelled out is escaped in two passes. In the other direction the entry's text
 * is parsed for its marker and off switches. setEnabled() goes through state() first, so an
 * existing file is replaced or removed only when it carries the marker.
 */
#include "autostart/StartAtLogin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace tallyglass {
namespace {

// A carriage return counts as a blank, so an entry with CRLF line ends parses like one with LF.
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
        // A last line without a newline leaves the text empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with('[')) {
            // Set anew at each group header, so a key of the same name in a later group such as
            // [Desktop Action New] is not taken for the entry's own.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (inMainGroup && equals != std::string_view::npos &&
            trimmed(line.substr(0, equals)) == key) {
            // The first occurrence of the key wins. The view points into the caller's text and
            // lives no longer than it.
            return trimmed(line.substr(equals + 1));
        }
    }
    return std::nullopt;
}

}  // namespace

std::string desktopExecProgram(std::string_view path) {
    // Inside double quotes only these four take a backslash.
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // Then the key's own rules: "%" starts a field code, and the string escapes come last.
    std::string value;
    // This pass also doubles the backslashes added above: a$b becomes a\$b, then a\\$b in the
    // file.
    for (const char c : quoted) {
        switch (c) {
            case '%':
                value += "%%";
                break;
            case '\\':
                value += "\\\\";
                break;
            // A raw line feed would end the Exec line in the middle of the path.
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::optional<FileIdentity> executableFileIdentity(const std::string& path) {
    struct stat status {};
    // Folders often carry the execute bit that access() tests, so the file type is checked as
    // well.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        ::access(path.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

std::optional<std::string> autostartExecPath(const std::string& runningCommand,
                                             const Environment& environment,
                                             const ExecutableIdentifier& identify) {
    // Identities are compared, not paths, so a symbolic link on PATH that leads to the running
    // file still matches.
    const auto running = identify(runningCommand);
    if (!running || !runningCommand.starts_with('/')) {
        return std::nullopt;  // nothing better known than the entry's own lookup
    }
    std::string_view path;
    if (const auto found = environment.find("PATH"); found != environment.end()) {
        path = found->second;
    }
    while (!path.empty()) {
        const auto colon = path.find(':');
        const std::string_view folder = path.substr(0, colon);
        path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
        // With PATH=bin::/usr/bin, both "bin" and the empty element are skipped, and /usr/bin is
        // the first folder tried.
        if (!folder.starts_with('/')) {
            continue;
        }
        if (const auto onPath = identify(std::string(folder) + "/tallyglass")) {
            if (*onPath == *running) {
                return std::nullopt;
            }
            break;  // the first one found is the one a login would start
        }
    }
    // Reached when PATH is unset, holds no usable match, or finds a different file first.
    return runningCommand;
}

bool isOwnAutostartEntry(std::string_view text) {
    return mainGroupValue(text, autostartMarkerKey) == "true";
}

bool isSwitchedOffEntry(std::string_view text) {
    // Either key is enough, and the comparison is exact: "True" does not count as true.
    return mainGroupValue(text, "Hidden") == "true" ||
           mainGroupValue(text, "X-GNOME-Autostart-enabled") == "false";
}

StartAtLoginState StartAtLogin::state() {
    const auto text = folder_.read();
    if (!text) {
        return StartAtLoginState::off;
    }
    // An empty file has no marker either, so it counts as the user's.
    if (!isOwnAutostartEntry(*text)) {
        return StartAtLoginState::userEntry;
    }
    // A desktop's own autostart settings may switch our entry off in place.
    return isSwitchedOffEntry(*text) ? StartAtLoginState::off : StartAtLoginState::on;
}

StartAtLoginState StartAtLogin::setEnabled(bool enabled) {
    // Must come before the write, which would replace a user's own entry.
    const StartAtLoginState current = state();
    if (current == StartAtLoginState::userEntry) {
        throw StartAtLoginError(folder_.entryPath() +
                                " was not written by Tallyglass; it is left as it is.");
    }
    if (enabled) {
        // Written even when already on, so an entry that names an earlier program path is brought
        // up to date.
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
