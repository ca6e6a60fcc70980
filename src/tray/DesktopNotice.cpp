/*
 * Posts a desktop notice over D-Bus and takes it back on request. Both calls are asynchronous, and
 * the service's id for the notice is known only once the reply to the post arrives. The id and the
 * withdrawn flag therefore carry the state between posting, the reply and withdrawal.
 */
#include "tray/DesktopNotice.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "support/Logging.h"

namespace tallyglass {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

}  // namespace

DBusDesktopNoticePoster::DBusDesktopNoticePoster(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

void DBusDesktopNoticePoster::post(const QString& summary, const QString& body) {
    if (!bus_.isConnected()) {
        return;
    }
    // Clears an earlier withdrawal, or the reply handler would close this new notice at once.
    withdrawn_ = false;
    auto message =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tallyglass"));
    // Stays until read: it says why nothing shows in the panel.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(1)));
    // The first number names the notice to replace: 0 asks for a new one, a remembered id updates
    // that one. The casts matter, since the argument types form the D-Bus signature.
    message << QStringLiteral("Tallyglass") << static_cast<uint>(id_)
            << QStringLiteral("tallyglass") << summary << body << QStringList() << hints << 0;
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<uint> reply = *done;
        if (reply.isError()) {
            logger("Tray")->info("The notice was not posted: {}",
                                 reply.error().message().toStdString());
            return;
        }
        id_ = reply.value();
        // The withdrawal came before the id was known and could not be sent, so it is made up for
        // here.
        if (withdrawn_) {
            withdraw();
        }
    });
}

void DBusDesktopNoticePoster::withdraw() {
    withdrawn_ = true;
    if (id_ == 0 || !bus_.isConnected()) {
        return;
    }
    auto message = QDBusMessage::createMethodCall(kService, kPath, kService,
                                                  QStringLiteral("CloseNotification"));
    message << static_cast<uint>(id_);
    // Forgotten once copied into the message, so a repeated withdrawal sends nothing and the next
    // post opens a new notice.
    id_ = 0;
    bus_.asyncCall(message);
}

}  // namespace tallyglass
