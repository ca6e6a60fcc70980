/*
 * Hands monitor views from the publishing thread to the GUI thread through one mutex-guarded slot
 * and a queued call; updater views are stored directly and announced only when they differ from
 * the last.
 */
#include "tray/ViewBridge.h"

#include <QMetaObject>

namespace tallyglass {

ViewBridge::ViewBridge(QObject* parent) : QObject(parent) {}

void ViewBridge::publishMonitorView(MonitorView view) {
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        queued = pending_.has_value();
        pending_ = std::move(view);
    }
    if (!queued) {
        QMetaObject::invokeMethod(this, &ViewBridge::deliverMonitorView, Qt::QueuedConnection);
    }
}

void ViewBridge::publishUpdaterView(UpdaterView view) {
    if (view == updater_) {
        return;
    }
    updater_ = std::move(view);
    emit viewsChanged();
}

void ViewBridge::deliverMonitorView() {
    {
        std::lock_guard lock(mutex_);
        if (!pending_) {
            return;
        }
        monitor_ = std::move(*pending_);
        pending_.reset();
    }
    // Emitted after the lock is released, so a slot that publishes again does not deadlock on
    // mutex_.
    emit viewsChanged();
}

}  // namespace tallyglass
