#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "monitor/NotificationService.h"
#include "support/Error.h"
#include "support/Instant.h"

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

// What one Notify call carries besides the fixed application name, hints and timeout.
struct DesktopNotification {
    std::string identifier;  // reposting an identifier replaces the notification on screen
    std::string summary;
    std::string body;
    std::uint8_t urgency = 1;  // freedesktop urgency: 1 normal, 2 critical

    friend bool operator==(const DesktopNotification&, const DesktopNotification&) = default;
};

// "tallyglass-<event>-<whole seconds of current.checkedAt>", the event's title and body;
// critical for an exhausted quota.
DesktopNotification quotaNotification(LimitNotificationEvent event,
                                      const RateLimitSnapshot& previous,
                                      const RateLimitSnapshot& current);
// No summary, the alert's body for availableCount at now; critical for a critical alert.
DesktopNotification resetExpiryNotification(const ResetCreditExpiryAlert& alert,
                                            std::int64_t availableCount,
                                            std::string_view launchIdentifier, Instant now);
// The alert's identifier, title and body at now.
DesktopNotification paceNotification(const PaceAlert& alert, Instant now);
// The alert's identifier, title and body at now; critical when the limit is reached.
DesktopNotification shortLimitNotification(const ShortLimitAlert& alert, Instant now);
// The alert's identifier + "-launch-" + launchIdentifier.
std::string resetExpiryRequestIdentifier(const ResetCreditExpiryAlert& alert,
                                         std::string_view launchIdentifier);

// The notifier that reaches the user: freedesktop Desktop Notifications over the session bus.
//
// The service owns one thread, which runs its operations, builds the notification texts and
// drives its session-bus connection (opened there at the first operation, and again after it
// broke). Every operation resumes on the executor of the coroutine that awaits it, and that
// thread is never blocked; the service's thread never enters the caller's io_context, so a program
// may stop and destroy that context with an operation in flight. Permission is `authorized` while
// a server owns org.freedesktop.Notifications or the bus can activate one, `unknown` without a
// session bus or a server; reading it starts nothing. Nothing is posted without that permission.
// Destroying the service fails what is in flight and joins its thread.
class SystemNotificationService final : public UserNotificationManaging {
public:
    // A fresh random version-4 UUID as the launch identifier.
    SystemNotificationService();
    explicit SystemNotificationService(std::string launchIdentifier);
    ~SystemNotificationService() override;

    SystemNotificationService(const SystemNotificationService&) = delete;
    SystemNotificationService& operator=(const SystemNotificationService&) = delete;

    const std::string& launchIdentifier() const { return launchIdentifier_; }

    boost::asio::awaitable<NotificationPermissionState> authorizationStatus() override;
    // There is no prompt on this desktop: the state that holds is the answer.
    boost::asio::awaitable<NotificationPermissionState> requestAuthorization() override;
    // Throw NotificationDeliveryError (nothing posted), DesktopBusError, or SystemError when
    // the process has no file descriptor left for the hand-over.
    boost::asio::awaitable<void> notify(LimitNotificationEvent event, RateLimitSnapshot previous,
                                        RateLimitSnapshot current) override;
    boost::asio::awaitable<void> notify(ResetCreditExpiryAlert alert,
                                        std::int64_t availableCount) override;
    boost::asio::awaitable<void> notify(PaceAlert alert) override;
    boost::asio::awaitable<void> notify(ShortLimitAlert alert) override;
    // CloseNotification for each matching notice this service posted; needs no permission.
    boost::asio::awaitable<void> withdraw(std::vector<std::string> identifierPrefixes) override;

private:
    class Worker;

    std::string launchIdentifier_;
    std::unique_ptr<Worker> worker_;
};

// A random version-4 UUID in its 36-character lower-case text form.
std::string randomUuid();

}  // namespace tallyglass
