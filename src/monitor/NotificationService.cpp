/*
 * Answers both permission calls with the state given at construction, and completes each notify
 * and withdraw without doing anything, so a caller can run its notification steps with nothing
 * posted.
 */
#include "monitor/NotificationService.h"

namespace tallyglass {

boost::asio::awaitable<NotificationPermissionState>
FixedNotificationService::authorizationStatus() {
    co_return state_;
}

// Asking changes nothing: a notDetermined state stays notDetermined afterwards.
boost::asio::awaitable<NotificationPermissionState>
FixedNotificationService::requestAuthorization() {
    co_return state_;
}

// Completes normally even when state_ is one that does not allow delivery, so callers must not
// expect a denied permission to surface here as an exception.
boost::asio::awaitable<void> FixedNotificationService::notify(LimitNotificationEvent /*event*/,
                                                              RateLimitSnapshot /*previous*/,
                                                              RateLimitSnapshot /*current*/) {
    co_return;
}

boost::asio::awaitable<void> FixedNotificationService::notify(ResetCreditExpiryAlert /*alert*/,
                                                              std::int64_t /*availableCount*/) {
    co_return;
}

boost::asio::awaitable<void> FixedNotificationService::notify(PaceAlert /*alert*/) {
    co_return;
}

boost::asio::awaitable<void> FixedNotificationService::notify(ShortLimitAlert /*alert*/) {
    co_return;
}

boost::asio::awaitable<void> FixedNotificationService::withdraw(
    std::vector<std::string> /*identifierPrefixes*/) {
    co_return;
}

}  // namespace tallyglass
