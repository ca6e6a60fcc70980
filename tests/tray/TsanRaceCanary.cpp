// A deliberate data race between a worker thread and a QTimer slot on the GUI thread, the shape
// of a race in the tray's own code. Run under ThreadSanitizer with the project's suppressions,
// it must still be reported, naming this file: suppressions that hide races because their
// stacks pass through Qt would hide ours too.

#include <thread>

#include <QCoreApplication>
#include <QTimer>

namespace {

int shared = 0;  // deliberately unguarded

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::thread worker([] {
        for (int i = 0; i < 1000; ++i) {
            ++shared;
        }
    });
    QTimer timer;
    int ticks = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++shared;
        if (++ticks == 20) {
            application.quit();
        }
    });
    timer.start(1);
    application.exec();
    worker.join();
    return shared > 0 ? 0 : 1;
}
