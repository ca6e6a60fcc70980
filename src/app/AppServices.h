#pragma once

#include <memory>

#include "monitor/LimitMonitor.h"
#include "update/AppUpdater.h"

namespace tallyglass {

// The tray program's application object: no Dock on Linux, so the activation policy is only
// recorded; terminate ends the Qt event loop. Called on the monitor executor.
class TrayApplication final : public Application {
public:
    TrayApplication();

    ActivationPolicy activationPolicy() const override;
    void setActivationPolicy(ActivationPolicy policy) override;
    void activate() override {}
    void terminate() override;

    // True once terminate() has run: the monitor's quit job is done and its child reaped.
    bool hasTerminated() const;
    // Blocks until terminate() has run or the timeout (in milliseconds) has passed; for the end
    // of the process only, after the event loop.
    bool waitForTermination(int milliseconds) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide services of the tray program. Each is created on first use, once, also
// when first uses race; none is ever released or re-created.
namespace AppServices {

// The limit monitor, configured from the process's arguments and environment, with its own
// executor thread (one io_context for the monitor's strand and the app-server I/O). SIGINT and
// SIGTERM ask it to quit, as the Quit control does; SIGUSR1 to refresh, as Refresh does. Creating
// it starts nothing.
LimitMonitor& monitor();
TrayApplication& application();
// The updater, on the GUI thread: its scheduled checks start when it is made. Without a feed
// address (built in or given) it never allows a check.
AppUpdater& updater();

// At the end of the process, after the event loop: runs the monitor's quit job unless it has
// run (so the Codex child is stopped and reaped), then ends the executor thread. Returns false
// when the quit job did not finish in time.
bool shutDown();

}  // namespace AppServices
}  // namespace tallyglass
