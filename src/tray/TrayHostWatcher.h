#pragma once

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QObject>

class QDBusServiceWatcher;

namespace tallyglass {

// Tells when there is a tray to put the icon in: a StatusNotifierItem host registered with the
// session's StatusNotifierWatcher, or on X11 an XEmbed system tray. It asks Qt nothing that Qt
// caches (QSystemTrayIcon::isSystemTrayAvailable would fix "no D-Bus tray" for the rest of the
// process), and it waits on signals only: the watcher's name owner and its
// StatusNotifierHostRegistered signal over D-Bus, the tray manager's MANAGER announcement on the
// X11 root window. GUI thread only.
class TrayHostWatcher final : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT

public:
    explicit TrayHostWatcher(QDBusConnection bus = QDBusConnection::sessionBus(),
                             QObject* parent = nullptr);
    ~TrayHostWatcher() override;

    // Starts watching and checks once; hostAvailable() follows whenever a check finds a host,
    // noHost() when the first check finds none.
    void start();

signals:
    void hostAvailable();
    void noHost();

private slots:
    void check();

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    bool hasXEmbedTray() const;

    QDBusConnection bus_;
    QDBusServiceWatcher* serviceWatcher_ = nullptr;
    bool firstCheck_ = true;
    bool filtering_ = false;
    unsigned trayAtom_ = 0;     // _NET_SYSTEM_TRAY_S<screen>, on X11
    unsigned managerAtom_ = 0;  // MANAGER
};

}  // namespace tallyglass
