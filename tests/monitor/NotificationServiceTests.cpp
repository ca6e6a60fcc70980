/*
 * Drives the fixed-state notifier through the UserNotificationManaging interface, once for each
 * permission state, and checks that it reports the state it was built with. The awaits share one
 * coroutine on an io_context owned by run(), which rethrows what the coroutine threw so that the
 * surrounding EXPECT_NO_THROW can see it. The states are collected in order and compared after the
 * coroutine has ended.
 */
#include "monitor/NotificationService.h"

#include <exception>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tallyglass {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to completion on an io_context and rethrows what it threw.
template <typename Coroutine>
void run(Coroutine coroutine) {
    asio::io_context io;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(io, std::move(coroutine), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    io.run();
    // io.run() also returns when the coroutine is suspended with no work pending, so the flag is
    // what proves completion.
    ASSERT_TRUE(finished);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

TEST(FixedNotificationServiceTest, ReportsItsStateAndPostsNothing) {
    for (auto state : allNotificationPermissionStates) {
        FixedNotificationService service(state);
        UserNotificationManaging& notifier = service;
        std::vector<NotificationPermissionState> seen;
        EXPECT_NO_THROW(run([&]() -> asio::awaitable<void> {
            seen.push_back(co_await notifier.authorizationStatus());
            seen.push_back(co_await notifier.requestAuthorization());
            RateLimitSnapshot previous;
            previous.remainingPercent = 25;
            RateLimitSnapshot current;
            current.remainingPercent = 15;
            co_await notifier.notify(LimitNotificationEvent::lowQuota, previous, current);
            co_await notifier.notify(ResetCreditExpiryAlert{ResetCreditExpiryAlert::Level::critical,
                                                            instantFromSeconds(1718003600)},
                                     2);
            co_await notifier.notify(
                PaceAlert{instantFromSeconds(1718003600), instantFromSeconds(1718100000)});
            // Read once more after the three posts: a post that changed the state would show up as
            // a different third entry.
            seen.push_back(co_await notifier.authorizationStatus());
        }));
        EXPECT_EQ(seen, std::vector<NotificationPermissionState>(3, state));
        EXPECT_EQ(service.state(), state);
    }
}

}  // namespace
}  // namespace tallyglass
