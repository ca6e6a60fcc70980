#pragma once

#include <functional>

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace tallyglass {

// One tray program per user session: the first one owns a well-known name on the session bus,
// which the bus releases when that process ends, however it ends.
namespace TrayInstance {

inline const QString busName = QStringLiteral("tallyglass.Tray");

enum class Claim {
    claimed,           // this process is the session's tray program
    runningElsewhere,  // another process owns the name
    unguarded,         // no session bus, or it refused the name: the program runs unguarded
};

Claim claim(QDBusConnection bus = QDBusConnection::sessionBus());

// The Refresh method `tallyglass --refresh` calls on the name, as the Refresh control does, and
// the Show method a second launch calls.
class RefreshService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "tallyglass.Tray")

public:
    explicit RefreshService(
        std::function<void()> refresh, std::function<void()> show = [] {},
        QObject* parent = nullptr)
        : QObject(parent), refresh_(std::move(refresh)), show_(std::move(show)) {}

public Q_SLOTS:
    Q_SCRIPTABLE void Refresh();
    Q_SCRIPTABLE void Show();

private:
    std::function<void()> refresh_;
    std::function<void()> show_;
};

// Offers the service's method on the bus; false when the bus refuses it.
bool exportRefreshService(RefreshService& service,
                          QDBusConnection bus = QDBusConnection::sessionBus());

}  // namespace TrayInstance
}  // namespace tallyglass
