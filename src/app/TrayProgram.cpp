/*
 * Runs the tray process from argument check to exit status. Bad arguments or a missing display end
 * it with 2 before Qt starts, and a name already held on the bus ends it with 0 after asking the
 * running tray to show itself. Otherwise the scene is built, launched from the event loop and kept
 * alive until the monitor has been shut down. A shutdown that fails turns the status into 1.
 */
#include "app/TrayProgram.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <QApplication>
#include <QTimer>

#include "app/AppServices.h"
#include "app/HeadlessOutput.h"
#include "app/RefreshRequests.h"
#include "app/TallyglassApp.h"
#include "app/TrayInstance.h"
#include "appserver/ChildProcess.h"
#include "config/AppConfiguration.h"
#include "config/CommandLineOptions.h"
#include "support/Logging.h"
#include "text/Catalogue.h"
#include "tray/TrayTheme.h"

namespace {

// An empty variable counts as unset: DISPLAY="" gives false, just as no DISPLAY does.
bool isSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

void writeError(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

namespace tallyglass {

int runTrayProgram(int argc, char** argv, const TrayProgramHooks& hooks) {
    tallyglass::setProcessArguments(argc, argv);
    // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with EPIPE instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Parsed only for the UsageError it may throw; the resulting command is dropped.
    try {
        (void)tallyglass::parseHeadlessCommand(tallyglass::processArguments());
    } catch (const tallyglass::UsageError& error) {
        writeError("tallyglass: " + error.description() + "\nTry 'tallyglass --help'.\n");
        return 2;
    }
    // Collects complaints from both the log level and the theme, logged further down once the
    // level is in force.
    std::vector<std::string> warnings;
    setLogLevel(requestedLogLevel(processEnvironment(), processArguments(), warnings));
    const auto themeOverride =
        trayThemeOverride(processEnvironment(), processArguments(), warnings);

    // Has to come before QApplication, which aborts the process when it cannot reach a display.
    if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
        writeError(
            "tallyglass: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set); "
            "use --once or --watch to read the quota without one\n");
        return 2;
    }

    QApplication application(argc, argv);
    tallyglass::Catalogue::initialise();
    // The StatusNotifierItem's title is the application name.
    QApplication::setApplicationName(QStringLiteral("Tallyglass"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tallyglass"));
    QApplication::setDesktopFileName(QStringLiteral("tallyglass"));
    // The popover closing must not end the program: only Quit (or a signal) does.
    QApplication::setQuitOnLastWindowClosed(false);

    for (const auto& warning : warnings) {
        logger("AppConfiguration")->warn("{}", warning);
    }
    const auto log = tallyglass::logger("Tray");
    // Stays false when unguarded, so the refresh service is then not exported.
    bool holdsName = false;
    switch (tallyglass::TrayInstance::claim()) {
        case tallyglass::TrayInstance::Claim::claimed:
            holdsName = true;
            break;
        case tallyglass::TrayInstance::Claim::runningElsewhere:
            // Started again from the menu or a shortcut: the user wants to see it.
            if (tallyglass::RefreshRequests::askTrayToShow()) {
                writeError("tallyglass: the tray is already running in this session; showing it\n");
            } else {
                writeError("tallyglass: the tray is already running in this session\n");
            }
            return 0;
        case tallyglass::TrayInstance::Claim::unguarded:
            // Nothing stops a second tray then: say so where a user looking into it will see.
            log->warn(
                "No session bus to hold the tray's name on: another tray program may run beside "
                "this one");
            break;
    }

    bool stopped = false;
    {
        tallyglass::TallyglassApp app(tallyglass::AppServices::monitor(),
                                      tallyglass::AppServices::updater(),
                                      tallyglass::AppServices::application(), themeOverride);
        // Declared after app, whose reference it captures, so it is destroyed first.
        tallyglass::TrayInstance::RefreshService refreshService(
            [] { tallyglass::AppServices::monitor().refreshNow(); },
            [&app] { app.showRequested(); });
        if (holdsName && !tallyglass::TrayInstance::exportRefreshService(refreshService)) {
            log->warn(
                "Could not offer Refresh on the session bus; tallyglass --refresh will "
                "not reach this tray");
        }
        if (hooks.created) {
            hooks.created(app);
        }
        // A zero timer fires only once exec() is running, so the launch steps find a live event
        // loop.
        QTimer::singleShot(0, &app, [&app] { app.applicationDidFinishLaunching(); });
        application.exec();
        // Shut down inside this block because the monitor's observer points into app's bridge,
        // which must still exist while views can arrive.
        stopped = tallyglass::AppServices::shutDown();
    }
    // What a Codex that ended on its own left behind ends with us.
    tallyglass::ChildProcess::killAdoptedDescendants();
    if (!stopped) {
        log->error("The monitor did not stop in time");
        return 1;
    }
    return 0;
}

}  // namespace tallyglass
