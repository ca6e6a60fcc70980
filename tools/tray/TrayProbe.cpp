// The tray program with timing probes, for tools/measure_tray.py. Each measurement is one line
// appended to the file named by TALLYGLASS_PROBE_LOG:
//   latency US        a queued call posted from another thread every 4 ms reached the GUI
//                     thread US microseconds later (only with TALLYGLASS_PROBE_LATENCY=1)
//   clickToPaint US   from a mouse press on one of the program's windows to the end of the
//                     popover's first paint after it (the first one includes building the
//                     popover)
// The program is otherwise the tray program itself.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>

#include "app/TallyglassApp.h"
#include "app/TrayProgram.h"

namespace {

using Clock = std::chrono::steady_clock;

long long microsecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

class Probe final : public QObject, public QAbstractNativeEventFilter {
public:
    Probe(tallyglass::TallyglassApp& app, std::FILE* log) : QObject(&app), log_(log) {
        // The popover is built on the first click: watch it from then on.
        connect(
            &app, &tallyglass::TallyglassApp::popoverCreated, this,
            [this](tallyglass::StatusPopoverWindow& popover) { popover.installEventFilter(this); });
        QCoreApplication::instance()->installNativeEventFilter(this);
        if (const char* latency = std::getenv("TALLYGLASS_PROBE_LATENCY");
            latency && latency[0] == '1') {
            poster_ = std::thread([this] {
                while (!stopping_) {
                    const auto posted = Clock::now();
                    QMetaObject::invokeMethod(
                        this, [this, posted] { write("latency", microsecondsSince(posted)); },
                        Qt::QueuedConnection);
                    std::this_thread::sleep_for(std::chrono::milliseconds(4));
                }
            });
        }
    }

    ~Probe() override {
        stopping_ = true;
        if (poster_.joinable()) {
            poster_.join();
        }
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") {
            return false;
        }
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const auto kind = event->response_type & 0x7f;
        // Qt takes the pointer through XInput 2, whose presses arrive as generic events.
        constexpr std::uint16_t kXIButtonPress = 4;
        if (kind == XCB_BUTTON_PRESS ||
            (kind == XCB_GE_GENERIC &&
             reinterpret_cast<const xcb_ge_generic_event_t*>(event)->event_type ==
                 kXIButtonPress)) {
            pressed_ = Clock::now();
            awaitingPaint_ = true;
        }
        return false;
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && awaitingPaint_) {
            awaitingPaint_ = false;
            // Paint first, then take the time: the frame is done when event() returns.
            static_cast<QObject*>(watched)->event(event);
            write("clickToPaint", microsecondsSince(pressed_));
            return true;
        }
        return false;
    }

private:
    void write(const char* name, long long microseconds) {
        std::fprintf(log_, "%s %lld\n", name, microseconds);
        std::fflush(log_);
    }

    std::FILE* log_;
    std::thread poster_;
    std::atomic<bool> stopping_{false};
    Clock::time_point pressed_;
    bool awaitingPaint_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const char* path = std::getenv("TALLYGLASS_PROBE_LOG");
    std::FILE* log = path ? std::fopen(path, "a") : nullptr;
    if (!log) {
        std::fputs("tallyglass_tray_probe: set TALLYGLASS_PROBE_LOG to a writable file\n", stderr);
        return 2;
    }
    tallyglass::TrayProgramHooks hooks;
    hooks.created = [log](tallyglass::TallyglassApp& app) { new Probe(app, log); };
    return tallyglass::runTrayProgram(argc, argv, hooks);
}
