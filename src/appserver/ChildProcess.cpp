/*
 * Starts a program with posix_spawn, gives the parent its ends of the pipes and follows the child
 * through a pidfd. spawn prepares file actions, attributes, arguments and environment before
 * starting the child, and opens the pidfd afterwards. status_ links the later calls: reap fills it
 * once, after which signal refuses and tryReap and wait repeat the stored value. Group signals use
 * pid_ instead, so they can still follow the reap. The destructor kills a child not yet reaped
 * before waiting for it.
 */
#include "appserver/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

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
                // The child reads from its standard input and writes to the other two, so it gets
                // the opposite end from the parent's.
                int childEnd = fd == 0 ? pipes[fd].read.get() : pipes[fd].write.get();
                // dup2 clears O_CLOEXEC on the copy.
                check(posix_spawn_file_actions_adddup2(&setup.actions, childEnd, fd));
                break;
            }
        }
    }
    // File actions run in the order they were added. This one must follow the dup2 calls, or the
    // pipe ends would be closed before they were copied to 0, 1 and 2.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
    if (options.workingDirectory) {
        check(posix_spawn_file_actions_addchdir_np(&setup.actions,
                                                   options.workingDirectory->c_str()));
    }

    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so what ignoreSigpipe sets here would otherwise
    // reach the child.
    sigaddset(&defaults, SIGPIPE);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults));
    check(posix_spawnattr_setsigmask(&setup.attributes, &noneBlocked));
    // Attributes take effect only when their flag is set, so each setter above needs its
    // counterpart here.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownProcessGroup) {
        // Group 0 means a new group whose id is the child's own pid, which is why signalGroup can
        // address it as -pid_.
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
    // Pointers are taken only after argumentStorage is complete, because a string added later
    // could move the others and leave them dangling.
    std::vector<char*> argv;
    for (auto& argument : argumentStorage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environmentStorage;
    std::vector<char*> envp;
    char** environment = environ;
    if (options.environment) {
        for (const auto& [name, value] : *options.environment) {
            environmentStorage.push_back(name + "=" + value);
        }
        // A second loop for the same reason: environmentStorage may move its strings while it
        // grows.
        for (auto& entry : environmentStorage) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        environment = envp.data();
    }

    pid_t pid = -1;
    check(::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                        environment));

    ChildProcess child;
    child.pid_ = pid;
    child.ownProcessGroup_ = options.ownProcessGroup;
    // An unreaped child keeps its pid reserved, so this number still means the process just
    // started.
    int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        // Saved first, since kill and waitpid may overwrite errno.
        int error = errno;
        ::kill(options.ownProcessGroup ? -pid : pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw SystemError(error);
    }
    child.pidfd_ = UniqueFd(pidfd);
    child.input_ = std::move(pipes[0].write);
    child.output_ = std::move(pipes[1].read);
    child.error_ = std::move(pipes[2].read);
    // Returning closes the child-side ends in pipes. If the parent kept a write end, reading the
    // child's output would not reach end of file.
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
        // Only a blocking call goes on to poll after EAGAIN. Otherwise the loop ends and the
        // caller gets no status yet.
        if (errno != EAGAIN || !block) {
            break;
        }
        // A non-blocking pidfd makes waitid answer EAGAIN while the child runs: wait until the
        // pidfd is readable (the child has ended), then reap.
        pollfd ready{pidfd_.get(), POLLIN, 0};
        // Repeats only when a signal interrupts the wait; the outer loop then calls waitid again.
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
        }
    }
    if (result != 0) {
        // ECHILD: someone else reaped it; nothing more can be learned.
        if (errno == ECHILD) {
            status_ = -1;
        }
        return status_;
    }
    // waitid succeeded but had nothing to report: the child still runs and WNOHANG was given.
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    // Exit code 9 and death by SIGKILL both store 9.
    status_ = info.si_status;  // the exit code, or the signal number for CLD_KILLED/CLD_DUMPED
    return status_;
}

bool ChildProcess::signal(int number) const {
    if (status_ || !pidfd_) {
        return false;
    }
    return sendSignalThroughPidfd(pidfd_.get(), number) == 0;
}

bool ChildProcess::signalGroup(int number) const {
    if (!ownProcessGroup_ || pid_ <= 0) {
        return signal(number);
    }
    // status_ is not consulted, so members that outlive the child can still be signalled after its
    // reap.
    return ::kill(-pid_, number) == 0;
}

bool ChildProcess::groupHasMembers() const {
    if (!ownProcessGroup_ || pid_ <= 0) {
        return !status_ && pidfd_;
    }
    // Signal 0 delivers nothing and only tests for the group. EPERM means that it exists but may
    // not be signalled, so the search goes on.
    if (::kill(-pid_, 0) != 0 && errno != EPERM) {
        return false;
    }
    // kill() counts zombies too; an orphan's zombie may wait a while for its reaper. Only members
    // that still run count, found in /proc (this runs when a stopped child ends, not per read).
    DIR* directory = ::opendir("/proc");
    if (directory == nullptr) {
        // Without /proc zombies cannot be told apart, so the answer of kill stands.
        return true;
    }
    bool found = false;
    while (dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
        char text[512];
        // A process may end between readdir and this read; it is then skipped like any unreadable
        // entry. One byte stays free for the terminator.
        ssize_t count = file ? ::read(file.get(), text, sizeof text - 1) : -1;
        if (count <= 0) {
            continue;
        }
        text[count] = '\0';
        // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse after the last ')'.
        const char* close = std::strrchr(text, ')');
        char state = 0;
        int parent = 0;
        int group = 0;
        // For "812 (a) b) S 800 812" the text after the last ')' gives state S, parent 800 and
        // group 812, a running member when pid_ is 812.
        if (close != nullptr && std::sscanf(close + 1, " %c %d %d", &state, &parent, &group) == 3 &&
            group == pid_ && state != 'Z') {
            found = true;
            break;
        }
    }
    ::closedir(directory);
    return found;
}

}  // namespace tallyglass
