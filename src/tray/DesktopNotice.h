#pragma once

#include <cstdint>

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace tallyglass {

// Posts and takes back the tray's own notices (the monitor's alerts go through its notifier).
class DesktopNoticePoster {
public:
    virtual ~DesktopNoticePoster() = default;
    // Posts the notice, replacing the one posted before; nothing fails loudly.
    virtual void post(const QString& summary, const QString& body) = 0;
    // Takes back the notice posted last, if any.
    virtual void withdraw() = 0;
};

// org.freedesktop.Notifications over Qt's session bus, without blocking: the program's icon by
// name and its desktop entry, as the monitor's notices carry them. GUI thread only.
class DBusDesktopNoticePoster final : public QObject, public DesktopNoticePoster {
    Q_OBJECT

public:
    explicit DBusDesktopNoticePoster(QDBusConnection bus = QDBusConnection::sessionBus(),
                                     QObject* parent = nullptr);

    void post(const QString& summary, const QString& body) override;
    void withdraw() override;

private:
    QDBusConnection bus_;
    std::uint32_t id_ = 0;
    bool withdrawn_ = false;
};

}  // namespace tallyglass
