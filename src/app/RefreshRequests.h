#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/CommandLineOptions.h"

namespace tallyglass::RefreshRequests {

// The tray's Refresh and Show methods on the name it holds on the session bus.
inline constexpr std::string_view trayBusName = "tallyglass.Tray";
inline constexpr std::string_view trayObjectPath = "/tallyglass/Tray";
inline constexpr std::string_view trayInterface = "tallyglass.Tray";
inline constexpr std::string_view trayRefreshMethod = "Refresh";
inline constexpr std::string_view trayShowMethod = "Show";

// A running watcher as its pid file names it: its pid and its start time (clock ticks after
// boot, from /proc/PID/stat), so that a recycled pid is never taken for it.
struct WatcherRecord {
    pid_t pid = 0;
    std::uint64_t startTime = 0;

    friend bool operator==(const WatcherRecord&, const WatcherRecord&) = default;
};

std::string recordText(const WatcherRecord& record);
// Nothing for anything but "PID STARTTIME" with a positive pid and an optional line feed.
std::optional<WatcherRecord> parseRecord(std::string_view text);

// Where watchers leave their pid files: $XDG_RUNTIME_DIR/tallyglass; nothing without an
// absolute XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> watcherDirectory(const Environment& environment);

// The processes of the system as a refresh request meets them.
class ProcessSignals {
public:
    enum class Outcome {
        signalled,  // a Tallyglass of this user, started when its record says: asked to refresh
        gone,       // no such process any more
        notOurs,    // the pid now belongs to another program or another user: left alone
    };

    virtual ~ProcessSignals() = default;
    // This process's own record.
    virtual std::optional<WatcherRecord> self() const = 0;
    // Sends SIGUSR1 to the record's process only when it is that process.
    virtual Outcome signalWatcher(const WatcherRecord& record) = 0;
};

// /proc and pidfds: the process is held by a pidfd while it is checked, so the signal goes to
// the process that was checked or to none.
class LinuxProcessSignals final : public ProcessSignals {
public:
    std::optional<WatcherRecord> self() const override;
    Outcome signalWatcher(const WatcherRecord& record) override;
};

// This watcher's pid file, for as long as the value lives.
class WatcherRegistration {
public:
    // Creates the folder (mode 0700) when needed and writes the file; nothing when the folder is
    // not this user's own or the file cannot be written (the reason is logged).
    static std::unique_ptr<WatcherRegistration> create(const std::filesystem::path& directory,
                                                       const WatcherRecord& self);
    WatcherRegistration(const WatcherRegistration&) = delete;
    WatcherRegistration& operator=(const WatcherRegistration&) = delete;
    ~WatcherRegistration();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit WatcherRegistration(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

// The name of a watcher's pid file: "watch-PID.pid".
std::string pidFileName(pid_t pid);

// Asks every watcher with a pid file in the folder to refresh and removes the files of watchers
// that are gone (or whose pid another program now has). Files this user does not own are left
// alone. Returns how many were reached.
int signalWatchers(const std::filesystem::path& directory, ProcessSignals& processes);

// Calls the tray's Refresh method; false when no tray holds the name (or there is no bus).
bool askTrayToRefresh();
// Calls the tray's Show method (a second launch: the running tray shows its popover, or its
// window where there is no tray); false when no tray answers.
bool askTrayToShow();

// `tallyglass --refresh`: the tray and every watcher; prints how many it reached. Exit status 0
// when it reached any, else 1.
int runRefresh(const Environment& environment);

}  // namespace tallyglass::RefreshRequests
