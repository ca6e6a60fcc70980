#include "appserver/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "support/Error.h"

extern char** environ;

namespace tallyglass {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, assigning an object to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    // Gives up ownership without closing: the caller must close the returned descriptor.
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Forgotten after closing, so that a later reset or the destructor cannot close a number
        // the system has since given to another file.
        fd_ = -1;
    }
}

namespace {

// RAII over the spawn attribute and file-action objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    // Being an object, the setup is also destroyed when a check in spawn throws halfway.
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// The posix_spawn family returns its error number instead of setting errno, so the result itself
// goes into the exception.
void check(int result) {
    if (result != 0) {
        throw SystemError(result);
    }
}

struct PipePair {
    UniqueFd read;
    UniqueFd write;
};

PipePair makePipe() {
    int fds[2];
    // Setting the flag at creation leaves no moment in which a child started by another thread
    // could inherit the ends and hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw SystemError(errno);
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string absolutePath(const std::string& path) {
    // The child changes directory before exec, which would move a relative path with it.
    if (path.empty() || path.front() == '/') {
        return path;
    }
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return path;
    }
    // From /srv, "bin/tool" becomes "/srv/bin/tool". A bare "tool" becomes "/srv/tool"; PATH is
    // not searched.
    return std::string(cwd) + "/" + path;
}

// Straight to the kernel: some glibc 2.36 patch releases ship <sys/pidfd.h> without extern "C",
// so C++ would mangle the names and the link depends on the C library's patch level.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int sendSignalThroughPidfd(int pidfd, int number) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0U));
}

// The environment entry that marks the descendants of a kept child: "NAME=<our pid>.<serial>.",
// whose last dot keeps one child's mark from being the beginning of another's.
constexpr std::string_view kMarkName = "TALLYGLASS_CODEX_OF";

std::string markPrefix() {
    return std::string(kMarkName) + "=" + std::to_string(::getpid()) + ".";
}

// The children this process spawned and has not reaped: their exit belongs to their owner, so
// the reaping of adopted orphans leaves them alone.
std::mutex spawnedMutex;
std::set<pid_t> spawned;

bool isSpawned(pid_t pid) {
    std::lock_guard lock(spawnedMutex);
    return spawned.count(pid) != 0;
}

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = 0;
};

// Every process /proc shows (this runs when a stopped child ends, not per read).
std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> table;
    DIR* directory = ::opendir("/proc");
    if (directory == nullptr) {
        return table;
    }
    while (dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
        char text[512];
        ssize_t count = file ? ::read(file.get(), text, sizeof text - 1) : -1;
        if (count <= 0) {
            continue;
        }
        text[count] = '\0';
        // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse after the last ')'.
        const char* close = std::strrchr(text, ')');
        ProcessEntry process;
        process.pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (close != nullptr && std::sscanf(close + 1, " %c %d %d", &process.state, &process.parent,
                                            &process.group) == 3) {
            table.push_back(process);
        }
    }
    ::closedir(directory);
    return table;
}

// Whether the environment the process started with holds an entry that begins with prefix.
bool environmentHas(pid_t pid, std::string_view prefix) {
    UniqueFd file(
        ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return false;
    }
    std::string text;
    char buffer[16384];
    ssize_t count;
    // Bounded: a megabyte is far past any environment that carries our mark.
    while (text.size() < (1U << 20) && (count = ::read(file.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    for (std::size_t begin = 0; begin < text.size();) {
        const auto end = std::min(text.find('\0', begin), text.size());
        if (std::string_view(text).substr(begin, end - begin).starts_with(prefix)) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

// The processes below roots in the table (not the roots themselves), zombies included.
std::vector<ProcessEntry> descendantsOf(const std::vector<ProcessEntry>& table,
                                        std::set<pid_t> roots) {
    std::vector<ProcessEntry> found;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& process : table) {
            if (roots.count(process.parent) != 0 && roots.insert(process.pid).second) {
                found.push_back(process);
                grew = true;
            }
        }
    }
    return found;
}

// Children of ours that we did not spawn: orphans we adopted as a subreaper. With a mark, only
// those that started with it (a zombie shows no environment, and is left to reapAdopted).
std::vector<ProcessEntry> adopted(const std::vector<ProcessEntry>& table, std::string_view mark) {
    std::vector<ProcessEntry> found;
    const pid_t self = ::getpid();
    for (const auto& process : table) {
        if (process.parent == self && process.state != 'Z' && !isSpawned(process.pid) &&
            environmentHas(process.pid, mark)) {
            found.push_back(process);
        }
    }
    return found;
}

// Reaps the adopted orphans that have ended; our own children are their owners' to reap.
void reapAdopted(const std::vector<ProcessEntry>& table) {
    const pid_t self = ::getpid();
    for (const auto& process : table) {
        if (process.parent == self && process.state == 'Z' && !isSpawned(process.pid)) {
            ::waitpid(process.pid, nullptr, WNOHANG);
        }
    }
}

// What a kept child started, in its group or not, living under it or adopted by us.
std::vector<ProcessEntry> keptDescendants(const std::vector<ProcessEntry>& table, pid_t child,
                                          std::string_view mark) {
    std::set<pid_t> roots{child};
    auto found = adopted(table, mark);
    for (const auto& process : found) {
        roots.insert(process.pid);
    }
    auto below = descendantsOf(table, std::move(roots));
    found.insert(found.end(), below.begin(), below.end());
    return found;
}

}  // namespace

void ChildProcess::ignoreSigpipe() {
    // The disposition belongs to the whole process, so setting it once serves every later child.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ChildProcess ChildProcess::spawn(const Options& options) {
    SpawnSetup setup;

    // Child-side ends stay in these locals; they close when spawn returns.
    PipePair pipes[3];
    const ChildProcess::Stream modes[3] = {options.input, options.output, options.error};
    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
            case Stream::inherit:
                break;
            case Stream::null:
                check(posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                                       fd == 0 ? O_RDONLY : O_WRONLY, 0));
                break;
            case Stream::pipe: {
                pipes[fd] = makePipe();
                int childEnd = fd == 0 ? pipes[fd].read.get() : pipes[fd].write.get();
                // dup2 clears O_CLOEXEC on the copy.
                check(posix_spawn_file_actions_adddup2(&setup.actions, childEnd, fd));
                break;
            }
        }
    }
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
    if (options.workingDirectory) {
        check(posix_spawn_file_actions_addchdir_np(&setup.actions,
                                                   options.workingDirectory->c_str()));
    }

    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults));
    check(posix_spawnattr_setsigmask(&setup.attributes, &noneBlocked));
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownProcessGroup) {
        check(posix_spawnattr_setpgroup(&setup.attributes, 0));
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(posix_spawnattr_setflags(&setup.attributes, flags));

    const std::string executable = absolutePath(options.executable);
    std::vector<std::string> argumentStorage;
    argumentStorage.reserve(options.arguments.size() + 1);
    argumentStorage.push_back(executable);
    argumentStorage.insert(argumentStorage.end(), options.arguments.begin(),
                           options.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentStorage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environmentStorage;
    std::vector<char*> envp;
    char** environment = environ;
    std::string mark;
    if (options.keepDescendants) {
        static std::once_flag subreaper;
        std::call_once(subreaper, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
        static std::atomic<unsigned> serial{0};
        mark = markPrefix() + std::to_string(++serial) + ".";
    }
    if (options.environment || !mark.empty()) {
        if (options.environment) {
            for (const auto& [name, value] : *options.environment) {
                if (name != kMarkName) {
                    environmentStorage.push_back(name + "=" + value);
                }
            }
        } else {
            for (char** entry = environ; *entry != nullptr; ++entry) {
                if (!std::string_view(*entry).starts_with(std::string(kMarkName) + "=")) {
                    environmentStorage.emplace_back(*entry);
                }
            }
        }
        if (!mark.empty()) {
            environmentStorage.push_back(mark);
        }
        for (auto& entry : environmentStorage) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        environment = envp.data();
    }

    pid_t pid = -1;
    check(::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                        environment));

    {
        std::lock_guard lock(spawnedMutex);
        spawned.insert(pid);
    }
    ChildProcess child;
    child.pid_ = pid;
    child.ownProcessGroup_ = options.ownProcessGroup;
    child.mark_ = std::move(mark);
    int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        int error = errno;
        ::kill(options.ownProcessGroup ? -pid : pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw SystemError(error);
    }
    child.pidfd_ = UniqueFd(pidfd);
    child.input_ = std::move(pipes[0].write);
    child.output_ = std::move(pipes[1].read);
    child.error_ = std::move(pipes[2].read);
    return child;
}

ChildProcess::~ChildProcess() {
    // A moved-from object has an empty pidfd_ and does nothing here. Otherwise the kill must come
    // first, because reap(true) waits for the end.
    if (pidfd_ && !status_) {
        signalGroup(SIGKILL);
        reap(true);
    }
}

bool ChildProcess::hasExited() const {
    if (status_) {
        return true;
    }
    siginfo_t info{};
    // WNOWAIT leaves the status to be collected by reap. With WNOHANG a running child also gives
    // result 0, so the zeroed si_pid tells the two apart.
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

std::optional<int> ChildProcess::tryReap() {
    return reap(false);
}

int ChildProcess::wait() {
    // The result is -1 when the status cannot be learned, for example after ECHILD.
    return reap(true).value_or(-1);
}

std::optional<int> ChildProcess::reap(bool block) {
    if (status_ || !pidfd_) {
        return status_;
    }
    siginfo_t info{};
    int result;
    for (;;) {
        result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                          WEXITED | (block ? 0 : WNOHANG));
        if (result == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN || !block) {
            break;
        }
        // A non-blocking pidfd makes waitid answer EAGAIN while the child runs: wait until the
        // pidfd is readable (the child has ended), then reap.
        pollfd ready{pidfd_.get(), POLLIN, 0};
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
        }
    }
    if (result != 0) {
        // ECHILD: someone else reaped it; nothing more can be learned.
        if (errno == ECHILD) {
            status_ = -1;
            std::lock_guard lock(spawnedMutex);
            spawned.erase(pid_);
        }
        return status_;
    }
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    status_ = info.si_status;  // the exit code, or the signal number for CLD_KILLED/CLD_DUMPED
    std::lock_guard lock(spawnedMutex);
    spawned.erase(pid_);
    return status_;
}

bool ChildProcess::signal(int number) const {
    if (status_ || !pidfd_) {
        return false;
    }
    return sendSignalThroughPidfd(pidfd_.get(), number) == 0;
}

bool ChildProcess::signalGroup(int number) const {
    bool reached = false;
    if (!ownProcessGroup_ || pid_ <= 0) {
        reached = signal(number);
    } else {
        reached = ::kill(-pid_, number) == 0;
    }
    if (!mark_.empty() && pid_ > 0) {
        for (const auto& process : keptDescendants(processTable(), pid_, mark_)) {
            if (process.state != 'Z' && (!ownProcessGroup_ || process.group != pid_)) {
                reached = ::kill(process.pid, number) == 0 || reached;
            }
        }
    }
    return reached;
}

bool ChildProcess::groupHasMembers() const {
    if (pid_ <= 0) {
        return false;
    }
    const bool groupMayLive = ownProcessGroup_ && (::kill(-pid_, 0) == 0 || errno == EPERM);
    if (mark_.empty()) {
        if (!ownProcessGroup_) {
            return !status_ && pidfd_;
        }
        if (!groupMayLive) {
            return false;
        }
    } else if (!ownProcessGroup_ && !status_ && pidfd_) {
        return true;
    }
    // kill() counts zombies too; an orphan's zombie may wait a while for its reaper. Only members
    // that still run count.
    const auto table = processTable();
    if (!mark_.empty()) {
        reapAdopted(table);
    }
    for (const auto& process : table) {
        if (groupMayLive && process.group == pid_ && process.state != 'Z') {
            return true;
        }
    }
    if (!mark_.empty()) {
        for (const auto& process : keptDescendants(table, pid_, mark_)) {
            if (process.state != 'Z') {
                return true;
            }
        }
    }
    return false;
}

void ChildProcess::killAdoptedDescendants() {
    const auto prefix = markPrefix();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const auto table = processTable();
        reapAdopted(table);
        std::set<pid_t> roots;
        for (const auto& process : adopted(table, prefix)) {
            roots.insert(process.pid);
        }
        auto found = descendantsOf(table, roots);
        bool running = false;
        for (pid_t root : roots) {
            running = ::kill(root, SIGKILL) == 0 || running;
        }
        for (const auto& process : found) {
            if (process.state != 'Z') {
                running = ::kill(process.pid, SIGKILL) == 0 || running;
            }
        }
        if (!running || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        // Killed: they end (and come to us as zombies) in a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tallyglass
