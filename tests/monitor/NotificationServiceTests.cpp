#include "monitor/NotificationService.h"

#include <exception>
#include <optional>
#include <regex>
#include <string>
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
            // GCC 12 mishandles a braced temporary inside co_await: name it first.
            Notice notice{"tallyglass-lowQuota-1", "Codex weekly quota is low",
                          "Less than 20% remaining."};
            co_await notifier.post(notice);
            std::vector<std::string> prefixes{"tallyglass-lowQuota-"};
            co_await notifier.withdraw(prefixes);
            seen.push_back(co_await notifier.authorizationStatus());
        }));
        EXPECT_EQ(seen, std::vector<NotificationPermissionState>(3, state));
        EXPECT_EQ(service.state(), state);
    }
}

TEST(LaunchIdentifierTest, IsARandomVersion4UuidMadeAfreshEachTime) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const auto first = randomUuid();
    const auto second = randomUuid();
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_TRUE(std::regex_match(second, uuid)) << second;
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace tallyglass
