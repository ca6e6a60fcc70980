#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/AppConfiguration.h"
#include "support/Error.h"

namespace tallyglass {

// The autostart folder as the "Start at Login" toggle needs it: the one file tallyglass.desktop
// in it. Every call throws SystemError (with the file's path in its text) when the system says no.
class AutostartFolder {
public:
    virtual ~AutostartFolder() = default;

    // The entry's text, or nothing when there is no entry.
    virtual std::optional<std::string> read() = 0;
    // Writes the entry, creating the folder, replacing an old entry in one step.
    virtual void write(std::string_view text) = 0;
    // Removes the entry; an entry already gone is no error.
    virtual void remove() = 0;
    // The entry's path, for messages.
    virtual std::string entryPath() const = 0;
};

// What the toggle shows: no entry, or Tallyglass's own switched off elsewhere (off); the entry
// Tallyglass wrote (on); or an entry the user made, which is not Tallyglass's to change.
enum class StartAtLoginState { off, on, userEntry };

// A toggle request that cannot be carried out; the text is for the menu.
class StartAtLoginError : public Error {
public:
    using Error::Error;
};

// The key that marks an autostart entry as written by Tallyglass.
inline constexpr std::string_view autostartMarkerKey = "X-Tallyglass-Autostart";

// The installed desktop entry with the marker added: what "Start at Login" writes. With an
// execPath, its Exec key starts that program instead of the "tallyglass" found on PATH.
std::string autostartEntryText(const std::optional<std::string>& execPath = std::nullopt);
// A path as the one program of a desktop entry's Exec key: quoted and escaped as the desktop
// entry specification says, so that no character of it reads as a field code, a second
// argument or an escape.
std::string desktopExecProgram(std::string_view path);

// A file's device and inode: two paths name the same file exactly when these are equal.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of an executable regular file (symbolic links followed), nothing otherwise.
using ExecutableIdentifier = std::function<std::optional<FileIdentity>(const std::string& path)>;
// stat(2) and access(X_OK).
std::optional<FileIdentity> executableFileIdentity(const std::string& path);

// The program the autostart entry names: nothing (the entry's own "tallyglass", looked up on
// PATH at login) when the first "tallyglass" on PATH is runningCommand's file; runningCommand
// itself when PATH finds another file or none, as for a build tree or a home prefix. PATH's
// relative entries are skipped: at login they would be taken from another folder.
std::optional<std::string> autostartExecPath(
    const std::string& runningCommand, const Environment& environment,
    const ExecutableIdentifier& identify = executableFileIdentity);
// True when the text's [Desktop Entry] group holds the marker key set to true.
bool isOwnAutostartEntry(std::string_view text);
// True when the entry is switched off in place (Hidden=true, or GNOME's
// X-GNOME-Autostart-enabled=false), so it starts nothing at login.
bool isSwitchedOffEntry(std::string_view text);

// Reads and flips the user's autostart entry. Nothing is cached: the state is read from the file
// on every call, so changes made behind the program's back show the next time the menu opens.
class StartAtLogin final {
public:
    explicit StartAtLogin(AutostartFolder& folder, std::string entryText = autostartEntryText())
        : folder_(folder), entryText_(std::move(entryText)) {}

    // Throws SystemError when the entry cannot be read.
    StartAtLoginState state();
    // Writes (true) or removes (false) Tallyglass's entry and returns the new state. A user's own
    // entry is left as it is: asking to change it throws StartAtLoginError. Failures of the
    // folder throw SystemError.
    StartAtLoginState setEnabled(bool enabled);

private:
    AutostartFolder& folder_;
    std::string entryText_;
};

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else $HOME/.config/autostart (home
// from the passwd entry when HOME is unset). Throws SystemError when there is no home at all.
std::string autostartFolderPath(const Environment& environment);

// The real folder on disk.
class XdgAutostartFolder final : public AutostartFolder {
public:
    explicit XdgAutostartFolder(std::string folderPath) : folder_(std::move(folderPath)) {}

    std::optional<std::string> read() override;
    void write(std::string_view text) override;
    void remove() override;
    std::string entryPath() const override { return folder_ + "/tallyglass.desktop"; }

private:
    std::string folder_;
};

}  // namespace tallyglass
