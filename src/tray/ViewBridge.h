#pragma once

#include <mutex>
#include <optional>

#include <QObject>

#include "monitor/MonitorView.h"
#include "update/UpdaterView.h"

namespace tallyglass {

// The one way views reach the GUI thread. The monitor publishes from its own executor thread;
// each view is a value, and while one delivery is queued a newer view replaces the pending one,
// so a burst of changes draws only the latest. The updater lives on the GUI thread and publishes
// directly. Views read monitorView() and updaterView() when viewsChanged() fires.
//
// The bridge must outlive every thread that publishes to it.
class ViewBridge final : public QObject {
    Q_OBJECT

public:
    explicit ViewBridge(QObject* parent = nullptr);

    // Any thread.
    void publishMonitorView(MonitorView view);
    // GUI thread.
    void publishUpdaterView(UpdaterView view);

    // GUI thread: the views last delivered.
    const MonitorView& monitorView() const { return monitor_; }
    const UpdaterView& updaterView() const { return updater_; }

signals:
    void viewsChanged();

private:
    void deliverMonitorView();

    std::mutex mutex_;
    std::optional<MonitorView> pending_;  // guarded by mutex_; present while a delivery is queued
    MonitorView monitor_;
    UpdaterView updater_;
};

}  // namespace tallyglass
