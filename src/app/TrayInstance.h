#pragma once

#include <QDBusConnection>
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

}  // namespace TrayInstance
}  // namespace tallyglass
