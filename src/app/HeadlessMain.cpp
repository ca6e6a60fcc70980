// The headless program: one reading (--once) or the monitor as the tray runs it (--watch),
// printed to standard output for scripts and status bars. No Qt here.

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/HeadlessOutput.h"
#include "app/HistoryOutput.h"
#include "app/LiveMonitor.h"
#include "app/RefreshRequests.h"
#include "app/RefreshSignal.h"
#include "app/TrayLauncher.h"
#include "appserver/ChildProcess.h"
#include "config/AppConfiguration.h"
#include "config/BuildIdentity.h"
#include "history/SqliteHistoryStore.h"
#include "monitor/LimitMonitor.h"
#include "support/Logging.h"
#include "text/Catalogue.h"

namespace {

namespace asio = boost::asio;
using tallyglass::Application;
using tallyglass::HeadlessCommand;
using tallyglass::HeadlessFormat;
using tallyglass::LimitMonitor;
using tallyglass::MonitorView;

// No Dock, no windows: the policy is only recorded, and terminating ends the loop.
class HeadlessApplication final : public Application {
public:
    explicit HeadlessApplication(std::function<void()> onTerminate)
        : onTerminate_(std::move(onTerminate)) {}

    ActivationPolicy activationPolicy() const override { return policy_; }
    void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
    void activate() override {}
    void terminate() override { onTerminate_(); }

private:
    ActivationPolicy policy_ = ActivationPolicy::accessory;
    std::function<void()> onTerminate_;
};

std::string closedByReader() {
    return tallyglass::Catalogue::tr("standard output was closed by its reader");
}

std::string writeFailed(int error) {
    using tallyglass::Catalogue::tr;
    // TRANSLATORS: {reason} is the system's, "No space left on device".
    return tallyglass::Catalogue::format(
        tr("writing the status to standard output failed: {reason}"),
        {{"reason", std::strerror(error)}});
}

// Standard output is the status channel (a status bar may be reading it). Writes all of text;
// on failure, one line on standard error says what failed.
bool writeOut(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            const std::string line =
                "tallyglass: " + (error == EPIPE ? closedByReader() : writeFailed(error)) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void writeError(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

struct Runtime {
    asio::io_context io{1};
    // SIGHUP: the terminal or session that started us has gone; end as on SIGTERM.
    asio::signal_set signals{io, SIGINT, SIGTERM, SIGHUP};
    // Caught from the start (a refresh request must never end the program); waited for by
    // --watch only.
    asio::signal_set refreshSignals{io, SIGUSR1};
    std::shared_ptr<HeadlessApplication> application =
        std::make_shared<HeadlessApplication>([this] { io.stop(); });
    std::shared_ptr<LimitMonitor> monitor;

    explicit Runtime(const tallyglass::AppConfiguration& configuration) {
        // One thread serves the monitor's strand and the app-server clients' I/O: an idle
        // program then has a single thread asleep in epoll.
        monitor =
            makeLiveMonitor(configuration, {io.get_executor(), io.get_executor(), application});
        signals.async_wait([this](const boost::system::error_code& error, int) {
            if (!error) {
                monitor->quit();
            }
        });
    }
};

int runOnce(const tallyglass::AppConfiguration& configuration, HeadlessFormat format) {
    Runtime runtime(configuration);
    std::optional<MonitorView> result;
    asio::co_spawn(runtime.monitor->executor(), runtime.monitor->checkOnce(),
                   [&](const std::exception_ptr& error, MonitorView view) {
                       if (!error) {
                           result = std::move(view);
                       }
                       runtime.signals.cancel();
                   });
    // Ends when the reading is done and the child has been stopped, or on a signal.
    runtime.io.run();
    tallyglass::ChildProcess::killAdoptedDescendants();
    if (!result) {
        return 1;
    }
    if (!writeOut(tallyglass::renderStatus(format, *result, {}, tallyglass::currentInstant()))) {
        return 1;
    }
    return result->state.kind() == tallyglass::MonitorState::Kind::ready ? 0 : 1;
}

// Watches standard output for its reader going away (an error or hang-up), so a status bar that
// closes its end ends the program at once rather than at the next change. Outputs that cannot be
// polled (files, /dev/null) are not watched; their write errors still end the program.
//
// Standard output itself never meets Asio: a wait on it (or on a dup, which shares the open file
// description with our parent and the next program on the pipe) would make it non-blocking for
// all of them. An epoll set of our own watches it instead, and Asio waits on that set.
class ReaderWatch {
public:
    ReaderWatch(asio::any_io_executor executor, std::function<void()> onClosed)
        : descriptor_(std::move(executor)) {
        const int set = ::epoll_create1(EPOLL_CLOEXEC);
        if (set < 0) {
            return;
        }
        // No events asked for: EPOLLERR and EPOLLHUP are always reported, and are all we want.
        epoll_event watched{};
        boost::system::error_code error;
        if (::epoll_ctl(set, EPOLL_CTL_ADD, STDOUT_FILENO, &watched) != 0 ||
            descriptor_.assign(set, error)) {
            ::close(set);
            return;
        }
        descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                               [onClosed = std::move(onClosed)](boost::system::error_code error) {
                                   if (!error) {
                                       onClosed();
                                   }
                               });
    }

private:
    asio::posix::stream_descriptor descriptor_;  // the epoll set
};

int runWatch(const tallyglass::AppConfiguration& configuration, HeadlessFormat format) {
    Runtime runtime(configuration);
    int status = 0;
    std::string printed;
    bool first = true;
    auto fail = [&] {
        if (status == 0) {
            status = 1;
            runtime.monitor->quit();
        }
    };
    ReaderWatch readerWatch(runtime.monitor->executor(), [&] {
        if (status == 0) {
            writeError("tallyglass: " + closedByReader() + "\n");
        }
        fail();
    });
    asio::post(runtime.monitor->executor(), [&] {
        runtime.monitor->addSettledObserver([&](const MonitorView& view) {
            auto output = tallyglass::renderStatus(format, view, {}, tallyglass::currentInstant());
            if (output == printed || status != 0) {
                return;
            }
            printed = output;
            if (format == HeadlessFormat::text && !first) {
                output.insert(0, "\n");  // a blank line between blocks
            }
            first = false;
            if (!writeOut(output)) {
                fail();
            }
        });
        runtime.monitor->start();
    });
    tallyglass::refreshOnSignal(runtime.refreshSignals, runtime.monitor);
    // Announced once SIGUSR1 is handled, so that `tallyglass --refresh` finds this watcher.
    std::unique_ptr<tallyglass::RefreshRequests::WatcherRegistration> registration;
    const auto directory =
        tallyglass::RefreshRequests::watcherDirectory(tallyglass::processEnvironment());
    if (const auto self = tallyglass::RefreshRequests::LinuxProcessSignals().self();
        directory && self) {
        registration = tallyglass::RefreshRequests::WatcherRegistration::create(*directory, *self);
    }
    runtime.io.run();
    // What a Codex that ended on its own left behind ends with us.
    tallyglass::ChildProcess::killAdoptedDescendants();
    return status;
}

// Prints the stored readings of the configured store, else the default one; never makes one.
int runHistory(const tallyglass::AppConfiguration& configuration, const HeadlessCommand& command) {
    const auto environment = tallyglass::processEnvironment();
    const std::string path =
        configuration.configuredHistoryPath.value_or(tallyglass::defaultHistoryPath(environment));
    using tallyglass::Catalogue::format;
    using tallyglass::Catalogue::tr;
    if (path.empty()) {
        writeError("tallyglass: " + tr("No history: no home directory") + "\n");
        return 1;
    }
    std::unique_ptr<tallyglass::SqliteHistoryStore> store;
    try {
        store =
            tallyglass::SqliteHistoryStore::open(path, {.create = false, .replaceCorrupt = false});
    } catch (const tallyglass::HistoryOpenError& error) {
        using enum tallyglass::HistoryOpenError::Case;
        // Other reasons carry the system's or SQLite's own text.
        const auto text =
            error.which() == absent ? format(tr("No history at {path}"), {{"path", path}})
            : error.which() == notHistory
                ? format(tr("{path} is not a readable history file"), {{"path", path}})
                : error.shownText();
        writeError("tallyglass: " + text + "\n");
        return 1;
    }
    tallyglass::HistoryQuery query;
    if (command.since) {
        query.since = tallyglass::currentInstant() - tallyglass::Seconds(*command.since);
    }
    query.limitId = command.limitId;
    query.window = tallyglass::HistoryWriter::shownWindow(command.format);
    // Each row goes from the query to the output as it is read.
    bool outputFailed = false;
    tallyglass::HistoryWriter writer(command.format, [&](std::string_view piece) {
        outputFailed = !writeOut(piece);
        return !outputFailed;
    });
    try {
        store->forEachReading(
            query, [&](const tallyglass::HistoryReading& row) { return writer.add(row); });
    } catch (const tallyglass::Error& error) {
        // TRANSLATORS: {reason} is SQLite's, in English.
        writeError("tallyglass: " +
                   format(tr("the history at {path} could not be read: {reason}"),
                          {{"path", path}, {"reason", error.shownText()}}) +
                   "\n");
        return 1;
    }
    return !outputFailed && writer.finish() ? 0 : 1;
}

// The configuration of a run, read once; the values it ignores are logged as warnings.
tallyglass::AppConfiguration runConfiguration(const std::vector<std::string>& warningsSoFar) {
    std::vector<std::string> warnings = warningsSoFar;
    auto configuration = tallyglass::AppConfiguration::live(
        tallyglass::processEnvironment(), tallyglass::processArguments(), &warnings);
    auto log = tallyglass::logger("AppConfiguration");
    for (const auto& warning : warnings) {
        log->warn("{}", warning);
    }
    return configuration;
}

}  // namespace

int main(int argc, char** argv) {
    tallyglass::setProcessArguments(argc, argv);
    // Writes to a child or a status bar that has gone must fail, not kill the program.
    std::signal(SIGPIPE, SIG_IGN);
    tallyglass::Catalogue::initialise();

    HeadlessCommand command;
    try {
        command = tallyglass::parseHeadlessCommand(tallyglass::processArguments());
    } catch (const tallyglass::UsageError& error) {
        writeError("tallyglass: " + error.shownText() + "\n" +
                   tallyglass::Catalogue::tr("Try 'tallyglass --help'.") + "\n");
        return 2;
    }
    std::vector<std::string> warnings;
    tallyglass::setLogLevel(tallyglass::requestedLogLevel(
        tallyglass::processEnvironment(), tallyglass::processArguments(), warnings));

    switch (command.mode) {
        case HeadlessCommand::Mode::help:
            return writeOut(tallyglass::headlessUsage()) ? 0 : 1;
        case HeadlessCommand::Mode::version:
            return writeOut(tallyglass::BuildIdentity::current().displayText() + "\n") ? 0 : 1;
        case HeadlessCommand::Mode::none:
            return tallyglass::execTrayProgram(argv);
        case HeadlessCommand::Mode::once:
            return runOnce(runConfiguration(warnings), command.format);
        case HeadlessCommand::Mode::watch:
            return runWatch(runConfiguration(warnings), command.format);
        case HeadlessCommand::Mode::history:
            return runHistory(runConfiguration(warnings), command);
        case HeadlessCommand::Mode::refresh:
            return tallyglass::RefreshRequests::runRefresh(tallyglass::processEnvironment());
    }
    return 2;
}
