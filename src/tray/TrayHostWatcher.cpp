/*
 * Reports by signal when a tray icon has somewhere to go, looking in two places: a property of the
 * StatusNotifier watcher on D-Bus and the owner of an X11 selection. start() hooks up the wake-ups
 * and then runs check(); D-Bus wake-ups run check() again, while a matching X11 message emits
 * hostAvailable() directly. The atoms interned in start() are shared by the event filter and the
 * selection query. hostAvailable() can be emitted repeatedly, so receivers must cope with hearing
 * it again.
 */
#include "tray/TrayHostWatcher.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <xcb/xcb.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>

namespace tallyglass {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // Null when Qt does not run on X11; callers take that as the cue to skip the X11 half.
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* connection, const std::string& name) {
    const auto cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    // xcb hands over replies allocated with malloc, so the caller must release them with
    // std::free.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

TrayHostWatcher::TrayHostWatcher(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

TrayHostWatcher::~TrayHostWatcher() {
    // The application object may already be gone by now, and then there is no filter list to
    // leave.
    if (filtering_ && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

void TrayHostWatcher::start() {
    if (bus_.isConnected()) {
        serviceWatcher_ = new QDBusServiceWatcher(kWatcherService, bus_,
                                                  QDBusServiceWatcher::WatchForRegistration, this);
        connect(serviceWatcher_, &QDBusServiceWatcher::serviceRegistered, this,
                &TrayHostWatcher::check);
        // Covers a host that joins a watcher already running, where the name owner does not
        // change.
        bus_.connect(kWatcherService, kWatcherPath, kWatcherService,
                     QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(check()));
    }
    if (auto* connection = x11Connection()) {
        // A tray manager announces itself to the root window, whose structure events Qt
        // already selects; the filter only looks at what arrives anyway.
        int screen = 0;
        if (const char* display = std::getenv("DISPLAY")) {
            const std::string text(display);
            // The dot must come after the last colon to count as a screen suffix: ":0.1" gives 1,
            // while "host.lan:0" keeps 0.
            if (const auto dot = text.rfind('.');
                dot != std::string::npos && dot > text.rfind(':')) {
                screen = std::atoi(text.c_str() + dot + 1);
            }
        }
        trayAtom_ = internAtom(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
        managerAtom_ = internAtom(connection, "MANAGER");
        QCoreApplication::instance()->installNativeEventFilter(this);
        filtering_ = true;
    }
    // Checking after the hooks are in place means a host that appears in between is still noticed.
    check();
}

void TrayHostWatcher::check() {
    auto decide = [this](bool statusNotifierHost) {
        if (statusNotifierHost || hasXEmbedTray()) {
            emit hostAvailable();
        } else if (firstCheck_) {
            emit noHost();
        }
        // Cleared when an answer is in, not when the question is sent, so noHost() can come from
        // the first answer alone.
        firstCheck_ = false;
    };
    if (!bus_.isConnected()) {
        // Without a bus the decision falls inside start() itself, so receivers must be connected
        // before calling it.
        decide(false);
        return;
    }
    auto message = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
    message << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    // The pending call is a child of this object, so destroying the object also drops the callback
    // that holds its pointer.
    connect(call, &QDBusPendingCallWatcher::finished, this,
            [decide](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                // An error, such as nobody owning the watcher's name, counts as no host and leaves
                // the decision to the X11 tray.
                decide(!reply.isError() && reply.value().variant().toBool());
            });
}

bool TrayHostWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client, as this announcement is, so it is masked
    // off before comparing.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) {
        return false;
    }
    const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
    // Other kinds of manager announce themselves with the same message; the second data word names
    // the selection taken and singles out the tray of this screen.
    if (client->type == managerAtom_ && client->format == 32 &&
        client->data.data32[1] == trayAtom_) {
        emit hostAvailable();
    }
    return false;
}

bool TrayHostWatcher::hasXEmbedTray() const {
    auto* connection = x11Connection();
    // The atom is still zero before start() has interned it.
    if (!connection || trayAtom_ == XCB_ATOM_NONE) {
        return false;
    }
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, trayAtom_),
                                      nullptr),
        &std::free);
    return reply && reply->owner != XCB_WINDOW_NONE;
}

}  // namespace tallyglass
