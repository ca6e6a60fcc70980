#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallyglass {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

// A child started with posix_spawn: every descriptor above 2 is closed in the child, SIGPIPE is
// back at its default there and no signal is blocked; the parent holds a pidfd for the exit. The
// child's termination status is its exit code, or the number of the signal that ended it.
//
// Not thread-safe; one owner. Destroying a child that has not been reaped kills it (its whole
// process group when it leads one) with SIGKILL and reaps it, so no zombie outlives its owner.
class ChildProcess {
public:
    enum class Stream { inherit, pipe, null };

    struct Options {
        std::string executable;              // a file path; a relative one is taken from our cwd
        std::vector<std::string> arguments;  // after argv[0], which is the executable path
        // Exactly these variables; nothing means the running program's environment.
        std::optional<std::map<std::string, std::string>> environment;
        std::optional<std::string> workingDirectory;
        Stream input = Stream::pipe;
        Stream output = Stream::pipe;
        Stream error = Stream::pipe;
        // The child leads a process group of its own, so that what it starts can be signalled
        // with it, and a terminal's Ctrl-C reaches only us (we end the child ourselves).
        bool ownProcessGroup = false;
        // What the child starts stays ours even when it leaves the group (setsid) or outlives
        // its parent: this process becomes a child subreaper, so orphans of the child's tree are
        // adopted here, and the child's environment carries a mark its descendants inherit.
        // signalGroup and groupHasMembers then reach every descendant (see there).
        bool keepDescendants = false;
    };

    // Throws SystemError with the OS's text when the child cannot be started (also when exec
    // fails in the child: no such file, permission denied, ...).
    static ChildProcess spawn(const Options& options);

    // The parent's side of the contract: a write to a dead child must be an EPIPE error, never a
    // signal. Idempotent; called before the first spawn.
    static void ignoreSigpipe();

    ChildProcess(ChildProcess&&) noexcept = default;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    // The parent's ends of the pipes (empty for streams that are not pipes); each may be taken
    // once.
    UniqueFd takeInput() { return std::move(input_); }
    UniqueFd takeOutput() { return std::move(output_); }
    UniqueFd takeError() { return std::move(error_); }

    // Whether the child has ended, without reaping it.
    bool hasExited() const;
    // Reaps the child if it has ended; its termination status then, and on every later call.
    std::optional<int> tryReap();
    // Waits for the end of the child and reaps it, also when the pidfd has been made non-blocking
    // (a duplicate watched by an event loop shares that flag).
    int wait();
    std::optional<int> status() const { return status_; }
    // Sends a signal through the pidfd (never to a recycled pid). False once the child is reaped.
    bool signal(int number) const;
    // Sends a signal to the child's process group when it leads one, else to the child alone;
    // with keepDescendants also to every descendant outside the group. The group's id stays
    // reserved while any member lives, so this may follow the reap of the child itself by a
    // moment (a kill grace), never by long.
    bool signalGroup(int number) const;
    // Whether the child's process group still has a member that runs (the child, or what it
    // started; zombies do not count), with keepDescendants also any descendant outside it.
    // Without a group of its own: whether the child runs. Reaps adopted descendants that ended.
    bool groupHasMembers() const;

    // Kills whatever this process adopted from children started with keepDescendants, and
    // reaps it: at the end of the program, for descendants whose child ended on its own.
    static void killAdoptedDescendants();

private:
    ChildProcess() = default;
    std::optional<int> reap(bool block);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd error_;
    std::optional<int> status_;
    bool ownProcessGroup_ = false;
    std::string mark_;  // the environment entry descendants inherit; empty: not kept
};

}  // namespace tallyglass
