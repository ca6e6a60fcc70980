#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/NotificationPermissionState.h"
#include "monitor/Notice.h"

namespace tallyglass {

// The notifier the monitor talks to. Each operation is an awaitable that runs on the caller's
// executor, may complete its work on another thread, and never blocks the caller's thread.
// post throws on failure; the two permission reads and withdraw never fail.
class UserNotificationManaging {
public:
    virtual ~UserNotificationManaging() = default;

    virtual boost::asio::awaitable<NotificationPermissionState> authorizationStatus() = 0;
    virtual boost::asio::awaitable<NotificationPermissionState> requestAuthorization() = 0;
    // Shows the notice, replacing the one of the same identifier that this notifier posted.
    virtual boost::asio::awaitable<void> post(Notice notice) = 0;
    // Takes back the notices this notifier posted in this run whose identifiers begin with one
    // of the prefixes (a later notice made them stale); ones already gone are no failure.
    virtual boost::asio::awaitable<void> withdraw(std::vector<std::string> identifierPrefixes) = 0;
};

// Reports a fixed permission and posts nothing, whatever the state.
class FixedNotificationService final : public UserNotificationManaging {
public:
    explicit FixedNotificationService(NotificationPermissionState state) : state_(state) {}

    NotificationPermissionState state() const { return state_; }

    boost::asio::awaitable<NotificationPermissionState> authorizationStatus() override;
    boost::asio::awaitable<NotificationPermissionState> requestAuthorization() override;
    boost::asio::awaitable<void> post(Notice notice) override;
    boost::asio::awaitable<void> withdraw(std::vector<std::string> identifierPrefixes) override;

private:
    NotificationPermissionState state_;
};

// A random version-4 UUID in its 36-character lower-case text form.
std::string randomUuid();

}  // namespace tallyglass
