/*
 * Takes a well-known session bus name to tell whether this process is the tray, then puts an
 * object on the bus whose calls run the callbacks it was built with. The name is claimed first,
 * and the object is exported only by a process that got it.
 */
#include "app/TrayInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>

#include "app/RefreshRequests.h"

namespace tallyglass::TrayInstance {

Claim claim(QDBusConnection bus) {
    if (!bus.isConnected() || !bus.interface()) {
        return Claim::unguarded;
    }
    // Not queued: a second program must learn at once that the name is taken.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus.interface()->registerService(busName, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    // A failed call says nothing about another owner, so it counts as unguarded, not as running
    // elsewhere.
    if (!reply.isValid()) {
        return Claim::unguarded;
    }
    return reply.value() == QDBusConnectionInterface::ServiceRegistered ? Claim::claimed
                                                                        : Claim::runningElsewhere;
}

void RefreshService::Refresh() {
    refresh_();
}

void RefreshService::Show() {
    show_();
}

bool exportRefreshService(RefreshService& service, QDBusConnection bus) {
    // ExportScriptableSlots publishes just the slots marked Q_SCRIPTABLE.
    return bus.isConnected() &&
           bus.registerObject(QString::fromUtf8(RefreshRequests::trayObjectPath.data(),
                                                RefreshRequests::trayObjectPath.size()),
                              &service, QDBusConnection::ExportScriptableSlots);
}

}  // namespace tallyglass::TrayInstance
