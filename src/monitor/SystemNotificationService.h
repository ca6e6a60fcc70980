#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "monitor/NotificationService.h"
#include "support/Error.h"

namespace tallyglass {

// A post refused before anything was sent: the permission does not allow delivery.
class NotificationDeliveryError : public Error {
public:
    enum class Case { notAuthorized };

    explicit NotificationDeliveryError(Case which = Case::notAuthorized);
    Case which() const noexcept { return which_; }

private:
    Case which_;
};

// A failure reported by the session bus or the notification server; the description is the
// D-Bus error's own message (its name when it has none), name() the D-Bus error name.
class DesktopBusError : public Error {
public:
    DesktopBusError(std::string name, std::string description);
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

// The notifier that reaches the user: freedesktop Desktop Notifications over the session bus.
//
// The service owns one thread, which runs its operations and drives its session-bus connection
// (opened there at the first operation, and again after it broke). Every operation resumes on the
// executor of the coroutine that awaits it, and that thread is never blocked; the service's thread
// never enters the caller's io_context, so a program may stop and destroy that context with an
// operation in flight. Permission is `authorized` while a server owns org.freedesktop.Notifications
// or the bus can activate one, `unknown` without a session bus or a server; reading it starts
// nothing. Nothing is posted without that permission. The thread starts at the first operation
// in a process that names a session bus. Destroying the service fails what is in flight and
// joins its thread.
class SystemNotificationService final : public UserNotificationManaging {
public:
    SystemNotificationService();
    ~SystemNotificationService() override;

    SystemNotificationService(const SystemNotificationService&) = delete;
    SystemNotificationService& operator=(const SystemNotificationService&) = delete;

    boost::asio::awaitable<NotificationPermissionState> authorizationStatus() override;
    // There is no prompt on this desktop: the state that holds is the answer.
    boost::asio::awaitable<NotificationPermissionState> requestAuthorization() override;
    // Notify with the notice's title as summary, its body, and the hints urgency (a BYTE: 1
    // normal, 2 critical), sound-name and desktop-entry. Throws NotificationDeliveryError (nothing
    // posted), DesktopBusError, or SystemError when the process has no file descriptor left for
    // the hand-over.
    boost::asio::awaitable<void> post(Notice notice) override;
    // CloseNotification for each matching notice this service posted; needs no permission.
    boost::asio::awaitable<void> withdraw(std::vector<std::string> identifierPrefixes) override;

private:
    class Worker;

    static bool sessionBusNamed();
    Worker& worker();  // started at the first operation that has a bus to reach

    std::once_flag workerStarted_;
    std::unique_ptr<Worker> worker_;
};

}  // namespace tallyglass
