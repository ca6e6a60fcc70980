/*
 * Asks running instances to refresh: the tray through a D-Bus call, watchers through SIGUSR1. A
 * watcher holds a WatcherRegistration, which keeps a pid file in a private runtime folder for as
 * long as the object lives. runRefresh calls the tray first, then signalWatchers reads those
 * files, has each recorded process checked and signalled, and removes files that no longer fit a
 * watcher. The start time stored beside the pid tells a watcher from a later process with the same
 * number.
 */
#include "app/RefreshRequests.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "support/Logging.h"
#include "text/Catalogue.h"

namespace tallyglass::RefreshRequests {
namespace {

constexpr std::string_view kProgramName = "tallyglass";

// Straight to the kernel, as the child process code does: <sys/pidfd.h> lacks extern "C" in
// some glibc 2.36 patch releases.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int sendSignalThroughPidfd(int pidfd, int number) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0U));
}

// Owns one file descriptor and closes it at the end of the scope. A negative value from a failed
// open is allowed and not closed; copying is barred because two owners would close the same number
// twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Returns at most limit bytes; a longer file is cut without notice. Nothing is returned only when
// the file cannot be opened.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // waiting when the name is a pipe without a writer.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::string text(limit, '\0');
    std::size_t size = 0;
    // Read until the end rather than by the file's size: a read may return less than asked for,
    // and files in /proc report a size of 0.
    while (size < limit) {
        const ssize_t count = ::read(fd.get(), text.data() + size, limit - size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        size += static_cast<std::size_t>(count);
    }
    text.resize(size);
    return text;
}

// Field 22 of /proc/PID/stat, counted after the command name's closing parenthesis (the name
// itself may hold spaces and parentheses).
std::optional<std::uint64_t> startTimeOf(pid_t pid) {
    const auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) {
        return std::nullopt;
    }
    // The last parenthesis ends the name even when the name has its own: in "7 (a) b) S 1" the
    // fields start at S.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // The first field after the name is number 3, the state, so counting starts there.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) {
            std::uint64_t value = 0;
            const auto [end, error] =
                std::from_chars(field.data(), field.data() + field.size(), value);
            // The whole field must be a number; trailing characters make it unusable.
            if (error != std::errc() || end != field.data() + field.size()) {
                return std::nullopt;
            }
            return value;
        }
    }
    return std::nullopt;
}

// The real and effective user ids of the Uid: line of /proc/PID/status.
bool runsAsThisUser(pid_t pid) {
    const auto status = readSmallFile("/proc/" + std::to_string(pid) + "/status", 16384);
    if (!status) {
        return false;
    }
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            uid_t real = 0;
            uid_t effective = 0;
            // The line lists the real, effective, saved and file system ids in this order; the
            // first two are compared. A failed parse also gives false.
            return ids >> real >> effective && real == ::getuid() && effective == ::getuid();
        }
    }
    return false;
}

// Compares the file name of the process's executable only, not its folder, so a copy started from
// another place matches too.
bool runsThisProgram(pid_t pid) {
    char target[4096];
    const auto link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminator, so the path is built from the returned length.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return false;
    }
    std::string path(target, static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";  // replaced by an upgrade meanwhile
    if (path.ends_with(deleted)) {
        path.resize(path.size() - deleted.size());
    }
    return std::filesystem::path(path).filename() == kProgramName;
}

// The folder as this user made it: a directory (not a link) of this user's, closed to others.
bool isPrivateFolder(const std::filesystem::path& directory) {
    struct stat info {};
    // lstat looks at the name itself, so a link to a proper folder fails the directory test. The
    // mask covers all group and other bits: 0700 passes, 0750 does not.
    return ::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

// Writes the form that parseRecord reads back, such as "4321 987654" and a line feed.
std::string recordText(const WatcherRecord& record) {
    return std::to_string(record.pid) + " " + std::to_string(record.startTime) + "\n";
}

// Strict on purpose of matching recordText: one optional line feed, one space, and two numbers
// that fill their parts. A second space or any trailing text gives nothing.
std::optional<WatcherRecord> parseRecord(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    const auto space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    WatcherRecord record;
    const auto pidText = text.substr(0, space);
    const auto startText = text.substr(space + 1);
    const auto [pidEnd, pidError] =
        std::from_chars(pidText.data(), pidText.data() + pidText.size(), record.pid);
    const auto [startEnd, startError] =
        std::from_chars(startText.data(), startText.data() + startText.size(), record.startTime);
    // Pids of 0 or below name no single process and are refused even when they parse.
    if (pidError != std::errc() || pidEnd != pidText.data() + pidText.size() ||
        startError != std::errc() || startEnd != startText.data() + startText.size() ||
        record.pid <= 0) {
        return std::nullopt;
    }
    return record;
}

std::optional<std::filesystem::path> watcherDirectory(const Environment& environment) {
    const auto found = environment.find("XDG_RUNTIME_DIR");
    // A relative path would depend on the folder the command is started in, so only an absolute
    // one is used; without it there is no watcher folder.
    if (found == environment.end() || found->second.empty() || found->second.front() != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(found->second) / "tallyglass";
}

std::optional<WatcherRecord> LinuxProcessSignals::self() const {
    const pid_t pid = ::getpid();
    const auto startTime = startTimeOf(pid);
    if (!startTime) {
        return std::nullopt;
    }
    return WatcherRecord{pid, *startTime};
}

// Opens the pidfd first, then checks start time, user and program, and only then signals. Checking
// before opening would leave a gap in which the pid could pass to another process.
ProcessSignals::Outcome LinuxProcessSignals::signalWatcher(const WatcherRecord& record) {
    Descriptor pidfd(openPidfd(record.pid));
    // Any failure to open counts as gone, not only a missing process.
    if (pidfd.get() < 0) {
        return Outcome::gone;
    }
    // Checked while the pidfd holds the process: if it ends meanwhile and its pid is reused,
    // the start time differs, and the signal below could only reach the checked process.
    const auto startTime = startTimeOf(record.pid);
    if (!startTime) {
        return Outcome::gone;
    }
    if (*startTime != record.startTime || !runsAsThisUser(record.pid) ||
        !runsThisProgram(record.pid)) {
        return Outcome::notOurs;
    }
    if (sendSignalThroughPidfd(pidfd.get(), SIGUSR1) != 0) {
        // ESRCH means that the process ended after the checks.
        return errno == ESRCH ? Outcome::gone : Outcome::notOurs;
    }
    return Outcome::signalled;
}

std::string pidFileName(pid_t pid) {
    return "watch-" + std::to_string(pid) + ".pid";
}

std::unique_ptr<WatcherRegistration> WatcherRegistration::create(
    const std::filesystem::path& directory, const WatcherRecord& self) {
    auto log = logger("RefreshRequests");
    // An existing folder is fine here, since the check below decides whether it can be used.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        log->warn("Could not make {}: {}; tallyglass --refresh will not reach this watcher",
                  directory.string(), std::strerror(errno));
        return nullptr;
    }
    if (!isPrivateFolder(directory)) {
        log->warn("{} is not a folder of this user's closed to others; not writing a pid file",
                  directory.string());
        return nullptr;
    }
    const auto path = directory / pidFileName(self.pid);
    // The record is written under this name and then renamed, so a reader finds either no file or
    // a complete one. The ending ".new" keeps signalWatchers from picking it up.
    const auto temporary = directory / (pidFileName(self.pid) + ".new");
    ::unlink(temporary.c_str());
    // O_EXCL insists on a new file, which is why a leftover of the same name is removed first.
    Descriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    const auto text = recordText(self);
    // A short write counts as a failure too. The rename comes last and runs only once the full
    // text was written.
    if (fd.get() < 0 ||
        ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        log->warn("Could not write {}: {}", path.string(), std::strerror(errno));
        ::unlink(temporary.c_str());
        return nullptr;
    }
    return std::unique_ptr<WatcherRegistration>(new WatcherRegistration(path));
}

// Removes the pid file, so the object must live as long as the watcher wants to be reached.
WatcherRegistration::~WatcherRegistration() {
    ::unlink(path_.c_str());
}

// Returns how many watchers took the signal. Files that are unreadable as records or whose process
// is gone or another are deleted on the way.
int signalWatchers(const std::filesystem::path& directory, ProcessSignals& processes) {
    if (!isPrivateFolder(directory)) {
        return 0;
    }
    const auto self = processes.self();
    int reached = 0;
    std::error_code error;
    // With the error code a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("watch-") || !name.ends_with(".pid")) {
            continue;
        }
        struct stat info {};
        // Links, folders and other users' files are passed over and left in place.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::getuid()) {
            continue;
        }
        // 64 bytes are ample: ten digits of pid, a space, twenty digits of start time and a line
        // feed make 32.
        const auto text = readSmallFile(entry.path().string(), 64);
        const auto record = text ? parseRecord(*text) : std::nullopt;
        // The name must agree with the content: watch-12.pid holding a record for pid 34 is
        // removed.
        if (!record || name != pidFileName(record->pid)) {
            ::unlink(entry.path().c_str());
            continue;
        }
        // The caller's own entry is skipped, so it neither signals nor counts itself.
        if (self && record->pid == self->pid) {
            continue;
        }
        switch (processes.signalWatcher(*record)) {
            case ProcessSignals::Outcome::signalled:
                ++reached;
                break;
            case ProcessSignals::Outcome::gone:
            case ProcessSignals::Outcome::notOurs:
                // Left behind by a watcher that was killed; its pid means nothing now.
                ::unlink(entry.path().c_str());
                break;
        }
    }
    return reached;
}

namespace {

bool callTray(std::string_view method) {
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy =
            sdbus::createProxy(*connection, std::string(trayBusName), std::string(trayObjectPath));
        // The call is sent when this chain ends with the statement, and it waits for the reply.
        // None within five seconds raises an error, which is handled below like a tray that is not
        // running.
        proxy->callMethod(std::string(method))
            .onInterface(std::string(trayInterface))
            .withTimeout(std::chrono::seconds(5));
        return true;
    } catch (const sdbus::Error& error) {
        // ServiceUnknown: no tray runs; without a session bus there is none to reach either.
        logger("RefreshRequests")->debug("The tray was not reached: {}", error.getMessage());
        return false;
    }
}

}  // namespace

bool askTrayToRefresh() {
    return callTray(trayRefreshMethod);
}

bool askTrayToShow() {
    return callTray(trayShowMethod);
}

// Returns the exit code: 0 when at least one instance was reached, else 1. The tray counts as one,
// so a tray and two watchers make 3.
int runRefresh(const Environment& environment) {
    int reached = askTrayToRefresh() ? 1 : 0;
    // Without a usable runtime folder only the tray can be reached.
    if (const auto directory = watcherDirectory(environment)) {
        LinuxProcessSignals processes;
        reached += signalWatchers(*directory, processes);
    }
    if (reached == 0) {
        const auto line = "tallyglass: " + Catalogue::tr("no running Tallyglass to refresh") + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    // The number is needed twice: to choose the singular or plural wording and to fill in {count}.
    const auto line =
        Catalogue::format(Catalogue::trn("Asked {count} running Tallyglass to refresh",
                                         "Asked {count} running Tallyglass programs to refresh",
                                         static_cast<std::uint64_t>(reached)),
                          {{"count", std::to_string(reached)}}) +
        "\n";
    std::fputs(line.c_str(), stdout);
    // Flushed here so that a failed write to standard output shows in the exit code.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tallyglass::RefreshRequests
