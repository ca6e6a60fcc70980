#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "appserver/AppServerMessages.h"
#include "appserver/ChildProcess.h"

namespace tallyglass {

// One launched `codex app-server`: its pipes, the exit watch, the writer of lines that wait for
// room in its stdin, and the stop that ends its process group. It reports the chunks it reads
// and one end: "exited (status)", once stderr has ended too, so that the stderr tail it keeps is
// whole. The coroutines that read its streams, watch its exit and kill it after a stop hold it,
// so it is always reaped, even after its owner has let go. Lives on the owner's strand.
class AppServerChild : public std::enable_shared_from_this<AppServerChild> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using ErrorCode = boost::system::error_code;

    // Called on the strand, and only until detach().
    struct Events {
        std::function<void(std::string_view chunk)> output;
        // stdout ended, and no exit came within the grace
        std::function<void()> outputClosed;
        // the exit, once stderr has ended or the grace has passed
        std::function<void(int status)> exited;
        // a queued line could not be written; requestId is absent for notifications and replies
        std::function<void(std::optional<std::int64_t> requestId, const ErrorCode& error)>
            writeFailed;
    };

    // Whatever of a stopped child's process group has not ended this long after SIGTERM gets
    // SIGKILL.
    static constexpr std::chrono::seconds killGrace{2};
    // A child's end shows as three events in no fixed order: end of stdout, end of stderr, exit.
    // An end that may be the exit showing first (EPIPE, end of stdout) waits this long for it,
    // and the exit waits as long for the end of stderr (a grandchild may hold a pipe open, or
    // the child may close stdout and live).
    static constexpr std::chrono::milliseconds endGrace{200};

    // Throws SystemError when the program cannot be started.
    static std::shared_ptr<AppServerChild> spawn(const Strand& strand,
                                                 const ChildProcess::Options& options,
                                                 Events events);

    AppServerChild(const AppServerChild&) = delete;
    AppServerChild& operator=(const AppServerChild&) = delete;

    pid_t pid() const { return process_.pid(); }
    // The exit status, once the exit watch has reaped the child.
    std::optional<int> status() const { return process_.status(); }
    const StderrTail& stderrTail() const { return stderrTail_; }

    enum class WriteOutcome { written, queued, failed };
    // The whole line in one write when nothing waits before it and the pipe has room, which is
    // the usual case and does not suspend; otherwise the rest of it waits in the outbox, whose
    // writer keeps the lines in order and whole. The error of a write that failed at once.
    std::pair<WriteOutcome, ErrorCode> write(std::string line,
                                             std::optional<std::int64_t> requestId);

    // Waits for the exit, the grace at most; true when the child has exited.
    boost::asio::awaitable<bool> awaitExitOrGrace();

    // Reaps the child if it has ended already; true then.
    bool reapIfExited();
    // No more events: the owner has replaced the child. Its streams close; it is not signalled.
    void detach();
    // Detaches, and ends the process group: SIGTERM now, SIGKILL to whatever of it still runs
    // killGrace later. The exit watch reaps the child.
    void stop();
    // Until the child is reaped and, after a stop, its process group has ended or been killed.
    boost::asio::awaitable<void> waitUntilFinished();

    // The owner's mark: its requests were failed for this child's exit.
    bool exitHandled = false;

private:
    struct Outgoing {
        std::string line;
        std::size_t written = 0;
        std::optional<std::int64_t> requestId;
    };

    AppServerChild(const Strand& strand, ChildProcess&& process, Events events);

    void finishIfDone();
    void closeStreams();
    static boost::asio::awaitable<void> readOutput(std::shared_ptr<AppServerChild> self);
    static boost::asio::awaitable<void> readErrors(std::shared_ptr<AppServerChild> self);
    static boost::asio::awaitable<void> watchExit(std::shared_ptr<AppServerChild> self);
    static boost::asio::awaitable<void> drainOutbox(std::shared_ptr<AppServerChild> self);
    static boost::asio::awaitable<void> endGroup(std::shared_ptr<AppServerChild> self);

    Strand strand_;
    ChildProcess process_;
    boost::asio::posix::stream_descriptor input_;
    boost::asio::posix::stream_descriptor output_;
    boost::asio::posix::stream_descriptor errors_;
    boost::asio::posix::stream_descriptor exitWatch_;  // a duplicate of the pidfd
    boost::asio::steady_timer killTimer_;
    boost::asio::steady_timer stderrGrace_;    // an exit waiting for the end of stderr
    boost::asio::steady_timer finishedTimer_;  // never expires; cancelled once finished
    std::vector<std::shared_ptr<boost::asio::steady_timer>> exitWaiters_;  // cancelled by the exit
    std::deque<Outgoing> outbox_;  // lines after one the pipe had no room for, in order
    Events events_;
    StderrTail stderrTail_;
    bool attached_ = true;
    bool stderrEnded_ = false;
    bool stopRequested_ = false;  // we asked it to end: its exit is no error
    bool ending_ = false;         // stopped, and its process group not yet seen to end
    bool finished_ = false;
};

}  // namespace tallyglass
