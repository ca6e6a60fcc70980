/*
 * Keeps the tray process's monitor, application object and updater as singletons made on first
 * use, and ends the monitor's thread in order. The first call of monitor(), application() or
 * shutDown() builds one MonitorHost, whose thread runs the io_context behind the monitor and the
 * signal waits. A quit request leads to terminate(), which sets a flag under a mutex, wakes any
 * waiter and queues the end of the Qt loop. shutDown() waits for that flag before it stops the
 * io_context, because the quit work needs the thread to be still running.
 */
#include "app/AppServices.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <QCoreApplication>
#include <QMetaObject>

#include "app/LiveMonitor.h"
#include "app/RefreshSignal.h"
#include "config/AppConfiguration.h"
#include "support/Logging.h"
#include "update/LiveUpdater.h"

namespace tallyglass {

namespace asio = boost::asio;

// Shared between the monitor's thread and the callers: policy is atomic and needs no lock, while
// hasTerminated is read and written only under mutex. Once true, it is never set back.
struct TrayApplication::State {
    std::atomic<ActivationPolicy> policy{ActivationPolicy::accessory};
    mutable std::mutex mutex;
    mutable std::condition_variable terminated;
    bool hasTerminated = false;
};

TrayApplication::TrayApplication() : state_(std::make_shared<State>()) {}

Application::ActivationPolicy TrayApplication::activationPolicy() const {
    return state_->policy.load();
}

void TrayApplication::setActivationPolicy(ActivationPolicy policy) {
    state_->policy.store(policy);
}

void TrayApplication::terminate() {
    {
        // Setting the flag under the lock keeps a waiter from missing the wake-up between its test
        // of the flag and its sleep.
        std::lock_guard lock(state_->mutex);
        state_->hasTerminated = true;
    }
    state_->terminated.notify_all();
    if (auto* application = QCoreApplication::instance()) {
        // Queued, because this runs on the monitor's thread while quit belongs to the thread of
        // the Qt event loop. With no QCoreApplication instance, only the flag is set.
        QMetaObject::invokeMethod(application, &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

bool TrayApplication::hasTerminated() const {
    std::lock_guard lock(state_->mutex);
    return state_->hasTerminated;
}

bool TrayApplication::waitForTermination(int milliseconds) const {
    std::unique_lock lock(state_->mutex);
    // The predicate returns true at once if termination came first, and ignores spurious wake-ups.
    return state_->terminated.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                       [this] { return state_->hasTerminated; });
}

namespace AppServices {
namespace {

// The monitor with the thread it runs on.
struct MonitorHost {
    asio::io_context io{1};
    // Keeps run() from returning while no handler is pending.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // SIGHUP: the terminal or session that started us has gone; end as on SIGTERM.
    asio::signal_set stopSignals{io, SIGINT, SIGTERM, SIGHUP};
    asio::signal_set refreshSignals{io, SIGUSR1};
    std::shared_ptr<TrayApplication> application = std::make_shared<TrayApplication>();
    std::shared_ptr<LimitMonitor> monitor;
    std::thread thread;

    MonitorHost() {
        std::vector<std::string> warnings;
        auto configuration =
            AppConfiguration::live(processEnvironment(), processArguments(), &warnings);
        for (const auto& warning : warnings) {
            logger("AppConfiguration")->warn("{}", warning);
        }
        monitor =
            makeLiveMonitor(configuration, {io.get_executor(), io.get_executor(), application});
        stopSignals.async_wait([monitor = monitor](const boost::system::error_code& error, int) {
            if (!error) {
                monitor->quit();
            }
        });
        refreshOnSignal(refreshSignals, monitor);
        // Started last, so that no handler runs before the monitor and the signal waits are set
        // up.
        thread = std::thread([this] { io.run(); });
    }
};

MonitorHost& host() {
    // Never destroyed: the monitor lives as long as the process; shutDown() ends its thread.
    static MonitorHost* const instance = new MonitorHost;
    return *instance;
}

}  // namespace

LimitMonitor& monitor() {
    return *host().monitor;
}

TrayApplication& application() {
    return *host().application;
}

AppUpdater& updater() {
    // Never destroyed, like the monitor; made and used on the GUI thread only.
    static const auto* const instance = new std::shared_ptr<AppUpdater>(createLiveAppUpdater());
    return **instance;
}

bool shutDown() {
    auto& services = host();
    // A repeated call finds the thread already joined and only reports the flag.
    if (!services.thread.joinable()) {
        return services.application->hasTerminated();
    }
    if (!services.application->hasTerminated()) {
        services.monitor->quit();
    }
    // The quit job waits for the child's exit, and the client kills it two seconds after asking.
    const bool finished = services.application->waitForTermination(5000);
    services.work.reset();
    // The signal waits may still be pending, so dropping the work guard alone would not end run();
    // without stop() the join could block for ever.
    services.io.stop();
    services.thread.join();
    return finished;
}

}  // namespace AppServices
}  // namespace tallyglass
