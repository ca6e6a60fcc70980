/*
 * Steps in when no tray host is found. noHost() starts a grace timer; if it runs out before
 * hostAvailable() is called, graceOver() logs a warning, posts a notice and shows the status
 * window. Three flags keep this to one announcement and one withdrawal, whatever the number of
 * calls.
 */
#include "tray/NoTrayFallback.h"

#include <QGuiApplication>
#include <QScreen>

#include "support/Logging.h"
#include "ui/NoTrayNotice.h"

namespace tallyglass {

NoTrayFallback::NoTrayFallback(DesktopNoticePoster& notices, std::string currentDesktop,
                               int graceMs, QObject* parent)
    : QObject(parent), notices_(notices), currentDesktop_(std::move(currentDesktop)) {
    grace_.setSingleShot(true);
    grace_.setInterval(graceMs);
    connect(&grace_, &QTimer::timeout, this, &NoTrayFallback::graceOver);
}

NoTrayFallback::~NoTrayFallback() = default;

void NoTrayFallback::noHost() {
    // A panel started with the session may come up a moment after this program.
    if (!hostKnown_ && !announced_ && !grace_.isActive()) {
        grace_.start();
    }
}

void NoTrayFallback::hostAvailable() {
    // Nothing here sets this back, so later calls of noHost() have no effect.
    hostKnown_ = true;
    grace_.stop();
    if (window_) {
        window_->close();
    }
    // Holds back the withdrawal if the host came within the grace time and no notice was posted.
    if (announced_ && !withdrawn_) {
        withdrawn_ = true;
        notices_.withdraw();
        logger("Tray")->info("A tray appeared: the icon is docked and the window closed");
    }
}

void NoTrayFallback::graceOver() {
    if (hostKnown_ || announced_) {
        return;
    }
    announced_ = true;
    const NoTrayNotice notice = noTrayNotice(currentDesktop_);
    logger("Tray")->warn("{}", notice.logLine);
    notices_.post(QString::fromStdString(notice.summary), QString::fromStdString(notice.body));
    showWindow();
}

void NoTrayFallback::showWindow() {
    const bool made = !window_;
    if (made) {
        window_ = std::make_unique<StatusPopoverWindow>();
        // The popover's content in an ordinary window: framed, in the task list, closable; the
        // app id (the desktop file name) and WM_CLASS are the program's.
        window_->setWindowFlags(Qt::Window);
        window_->setWindowTitle(QStringLiteral("Tallyglass"));
        window_->setObjectName(QStringLiteral("statusWindow"));
        // Emitted before the window is measured and shown, so that listeners can fill it first.
        emit windowCreated(*window_);
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    // Brings the content up to date before its size is taken.
    window_->updateForNow();
    if (!available.isEmpty()) {
        window_->setAvailableSize(available.size());
        const QSize size = window_->contentSize();
        // Centres a new window only; one shown again keeps its place. With the centre at (960,
        // 540), a 400x600 window goes to (760, 240).
        if (made) {
            window_->move(available.center() - QPoint(size.width() / 2, size.height() / 2));
        }
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace tallyglass
