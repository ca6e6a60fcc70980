#pragma once

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include "config/BuildIdentity.h"

namespace tallyglass::testing {

// The build the tests pretend to run.
inline BuildIdentity runningBuild() {
    return {"1.2", "120"};
}

// Runs the Qt event loop until done() holds or the guard runs out (a hang, not a measurement).
inline bool processEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    QDeadlineTimer deadline(guard);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Runs what is already queued on the event loop.
inline void drainEvents() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace tallyglass::testing
