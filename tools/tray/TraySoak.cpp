// The tray program polled in fast time, for tools/soak_tray.py. With --fixture FILE, it rewrites
// the fixture with a different figure and asks for a refresh as soon as the last one settled,
// opening and closing the popover every TALLYGLASS_SOAK_POPOVER_EVERY polls (10; 0: never), until
// TALLYGLASS_SOAK_POLLS polls have run. After TALLYGLASS_SOAK_WARMUP polls it takes the live heap
// (malloc's bytes in use), threads and open descriptors, and at the end it prints them again to
// standard output as
//   polls N
//   heapPerPoll BYTES      (live heap growth after the warm-up, per poll)
//   threads BEFORE AFTER   (not counting Qt's pool threads)
//   fds BEFORE AFTER       (its event descriptors included)
//   rssKib BEFORE AFTER    (the resident set)
// and quits. The program is otherwise the tray program itself.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include "app/AppServices.h"
#include "app/TallyglassApp.h"
#include "app/TrayProgram.h"

namespace {

namespace fs = std::filesystem;
using tallyglass::MonitorView;

long entries(const char* folder) {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

// Threads other than those of Qt's global pool, which starts them for image work as it needs
// them (each with an event descriptor) and ends them after 30 s idle.
long ownThreads() {
    long count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name != "Thread (pooled)";
    }
    return count;
}

long setting(const char* name, long fallback) {
    const char* value = std::getenv(name);
    return value ? std::strtol(value, nullptr, 10) : fallback;
}

// The resident set in KiB, from /proc/self/status.
long residentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

struct Sample {
    std::size_t heap = 0;
    long threads = 0;
    long fds = 0;
    long rss = 0;

    static Sample now() {
        return {mallinfo2().uordblks, ownThreads(), entries("/proc/self/fd"), residentKib()};
    }
};

class Soak final : public QObject {
public:
    Soak(tallyglass::TallyglassApp& app, std::string fixture)
        : QObject(&app), app_(app), fixture_(std::move(fixture)) {
        // Settled views arrive on the monitor's strand; the next poll starts on the GUI thread
        // once the tray has drawn this one.
        auto& monitor = tallyglass::AppServices::monitor();
        boost::asio::post(monitor.executor(), [this, &monitor] {
            monitor.addSettledObserver([this](const MonitorView&) {
                QMetaObject::invokeMethod(
                    this, [this] { settled(); }, Qt::QueuedConnection);
            });
        });
    }

private:
    void settled() {
        ++polls_;
        if (polls_ == warmup_) {
            before_ = Sample::now();
        }
        if (polls_ >= total_) {
            const Sample after = Sample::now();
            const long measured = total_ - warmup_;
            std::printf(
                "polls %ld\nheapPerPoll %.1f\nthreads %ld %ld\nfds %ld %ld\nrssKib %ld %ld\n",
                measured,
                (static_cast<double>(after.heap) - static_cast<double>(before_.heap)) /
                    static_cast<double>(measured),
                before_.threads, after.threads, before_.fds, after.fds, before_.rss, after.rss);
            std::fflush(stdout);
            tallyglass::AppServices::monitor().quit();
            return;
        }
        if (popoverEvery_ > 0 && polls_ % popoverEvery_ < 2) {
            emit app_.trayIcon().activated();  // opened, and closed at the next poll
        }
        // Pace readings are kept up to a bound that fast time would take long to reach: a new
        // weekly window every TALLYGLASS_SOAK_WINDOW_EVERY polls (100) starts them afresh; 0
        // keeps one window, whose chart then holds every reading, as a real week does.
        const long window = windowEvery_ > 0 ? polls_ / windowEvery_ : 0;
        writeFixture(static_cast<double>((polls_ * 37) % 101), 1799053200 + window);
        // A pause for the tray host to take the new icon, as between real polls.
        QTimer::singleShot(20, this, [] { tallyglass::AppServices::monitor().refreshNow(); });
    }

    void writeFixture(double usedPercent, long resetsAt) {
        const std::string temporary = fixture_ + ".new";
        std::ofstream(temporary) << R"({"rateLimits":{"limitId":"codex","primary":{"usedPercent":)"
                                 << usedPercent << R"(,"windowDurationMins":10080,"resetsAt":)"
                                 << resetsAt << "}}}";
        fs::rename(temporary, fixture_);
    }

    tallyglass::TallyglassApp& app_;
    std::string fixture_;
    const long warmup_ = setting("TALLYGLASS_SOAK_WARMUP", 4000);
    const long total_ = warmup_ + setting("TALLYGLASS_SOAK_POLLS", 4000);
    const long popoverEvery_ = setting("TALLYGLASS_SOAK_POPOVER_EVERY", 10);
    const long windowEvery_ = setting("TALLYGLASS_SOAK_WINDOW_EVERY", 100);
    long polls_ = 0;
    Sample before_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string fixture;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--fixture") {
            fixture = argv[i + 1];
        }
    }
    if (fixture.empty()) {
        std::fputs("tallyglass_tray_soak: give --fixture FILE (it is rewritten)\n", stderr);
        return 2;
    }
    tallyglass::TrayProgramHooks hooks;
    hooks.created = [fixture](tallyglass::TallyglassApp& app) { new Soak(app, fixture); };
    return tallyglass::runTrayProgram(argc, argv, hooks);
}
