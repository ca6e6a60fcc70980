// The system notifier against real session buses, each test suite in a private session of its
// own made by session/run-in-session.sh (see tests/monitor/CMakeLists.txt for which suite runs in
// which session). Outside its session a suite skips.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "monitor/SystemNotificationService.h"
#include "monitor/WeeklySnapshot.h"
#include "support/LogCapture.h"
#include "text/Formatters.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using ::testing::AnyOf;
using ::testing::IsEmpty;
using Level = ResetCreditExpiryAlert::Level;
using testing::weeklySnapshot;
using State = NotificationPermissionState;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string sessionMode() {
    return environment("TALLYGLASS_TEST_SESSION");
}

// Runs one operation to completion on an io_context of this thread.
template <typename T>
T await(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

double now() {
    return secondsSinceEpoch(currentInstant());
}

std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, count);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

// --- what dunst holds ---------------------------------------------------------------------------

struct DunstEntry {
    std::int64_t id = 0;
    std::string appName;
    std::string summary;
    std::string body;
    std::int64_t timeoutMicroseconds = 0;  // the timeout dunst chose, which dunstrc ties to urgency
};

// dunst lists only closed notifications in its history.
std::vector<DunstEntry> closeAllAndReadHistory() {
    runCommand("dunstctl close-all");
    const auto history = nlohmann::json::parse(runCommand("dunstctl history"));
    std::vector<DunstEntry> entries;
    for (const auto& item : history.at("data").at(0)) {
        entries.push_back({
            item.at("id").at("data").get<std::int64_t>(),
            item.at("appname").at("data").get<std::string>(),
            item.at("summary").at("data").get<std::string>(),
            item.at("body").at("data").get<std::string>(),
            item.at("timeout").at("data").get<std::int64_t>(),
        });
    }
    return entries;
}

// --- what went over the bus, as dbus-monitor printed it -----------------------------------------

struct NotifyCall {
    std::vector<std::string> arguments;        // top-level lines: "string \"Tallyglass\"", ...
    std::map<std::string, std::string> hints;  // "urgency" -> "byte 2"

    std::string argument(std::size_t index) const {
        return index < arguments.size() ? arguments[index] : "";
    }
    std::string appName() const { return argument(0); }
    std::string replacesId() const { return argument(1); }
    std::string icon() const { return argument(2); }
    std::string summary() const { return argument(3); }
    std::string body() const { return argument(4); }
    std::string expireTimeout() const { return argument(9); }
    // Notify has eight arguments; the two arrays take two lines each at the top level.
    bool complete() const { return arguments.size() == 10; }
};

std::string quoted(const std::string& text) {
    return "string \"" + text + "\"";
}

std::string trimmed(const std::string& line) {
    const auto begin = line.find_first_not_of(' ');
    return begin == std::string::npos ? "" : line.substr(begin);
}

std::vector<NotifyCall> readNotifyCalls() {
    std::ifstream log(environment("TALLYGLASS_TEST_NOTIFY_LOG"));
    std::vector<NotifyCall> calls;
    std::optional<NotifyCall> current;
    std::string key;
    bool keyNext = false;
    const auto finish = [&] {
        if (current && current->complete()) {
            calls.push_back(*current);
        }
        current.reset();
    };
    for (std::string line; std::getline(log, line);) {
        if (!line.starts_with(" ")) {
            finish();
            if (line.starts_with("method call")) {
                current.emplace();
            }
            continue;
        }
        if (!current) {
            continue;
        }
        const auto text = trimmed(line);
        if (line.size() - text.size() == 3) {
            current->arguments.push_back(text);
        } else if (text == "dict entry(") {
            keyNext = true;
        } else if (keyNext && text.starts_with("string \"")) {
            key = text.substr(8, text.size() - 9);
            keyNext = false;
        } else if (text.starts_with("variant ")) {
            current->hints[key] = trimmed(text.substr(7));
        }
    }
    finish();
    return calls;
}

// dbus-monitor writes a call shortly after the bus routed it; wait for it.
std::vector<NotifyCall> waitForNotifyCalls(std::size_t count) {
    for (int attempt = 0; attempt < 250; ++attempt) {
        auto calls = readNotifyCalls();
        if (calls.size() >= count) {
            return calls;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return readNotifyCalls();
}

// --- dunst session ------------------------------------------------------------------------------

class DunstSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DisplayFormatters::setFormattingEnvironment({"en_US", "UTC", "/home/me"});
    }

    void SetUp() override {
        if (sessionMode() != "dunst") {
            GTEST_SKIP() << "runs inside session/run-in-session.sh dunst";
        }
        callsBefore_ = readNotifyCalls().size();
        for (const auto& entry : closeAllAndReadHistory()) {
            lastIdBefore_ = std::max(lastIdBefore_, entry.id);
        }
    }

    std::vector<NotifyCall> newCalls(std::size_t count) const {
        auto calls = waitForNotifyCalls(callsBefore_ + count);
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore_));
        return calls;
    }

    // In posting order: dunst numbers its notifications upwards, and a replacement keeps the id.
    std::vector<DunstEntry> newHistory() const {
        auto entries = closeAllAndReadHistory();
        std::erase_if(entries, [&](const DunstEntry& e) { return e.id <= lastIdBefore_; });
        std::sort(entries.begin(), entries.end(),
                  [](const DunstEntry& a, const DunstEntry& b) { return a.id < b.id; });
        return entries;
    }

    std::size_t callsBefore_ = 0;
    std::int64_t lastIdBefore_ = 0;
};

TEST_F(DunstSessionTest, EachKindReachesDunstWithItsTextsAndHints) {
    testing::LogCapture log;
    SystemNotificationService service;
    const double checkedAt = now();
    const auto previous = weeklySnapshot(50, checkedAt - 300);
    const ResetCreditExpiryAlert warning{Level::warning, instantFromSeconds(checkedAt + 3 * 3600)};
    const ResetCreditExpiryAlert critical{Level::critical, instantFromSeconds(checkedAt + 1800)};
    const PaceAlert pace{instantFromSeconds(checkedAt + 2 * 86400),
                         instantFromSeconds(checkedAt + 3 * 86400)};
    const auto before = currentInstant();

    await([&]() -> asio::awaitable<void> {
        co_await service.notify(LimitNotificationEvent::lowQuota, previous,
                                weeklySnapshot(15, checkedAt));
        co_await service.notify(LimitNotificationEvent::redQuota, previous,
                                weeklySnapshot(5, checkedAt));
        co_await service.notify(LimitNotificationEvent::quotaExhausted, previous,
                                weeklySnapshot(0, checkedAt, checkedAt + 49 * 3600));
        co_await service.notify(LimitNotificationEvent::quotaIncreased, previous,
                                weeklySnapshot(45, checkedAt));
        co_await service.notify(warning, 2);
        co_await service.notify(critical, 2);
        co_await service.notify(pace);
    }());
    const auto after = currentInstant();

    struct Expected {
        std::string summary;
        ::testing::Matcher<std::string> body;
        int urgency;
    };
    const Expected expected[] = {
        {"Codex weekly quota is low", "Less than 20% remaining.", 1},
        {"Codex weekly quota is low", "Less than 10% remaining.", 1},
        {"Codex weekly limit exhausted", "Reset is in 2 days 1 hour.", 2},
        {"Codex weekly quota increased", "Weekly remaining is now 45%.", 1},
        // The service reads the clock itself; the day word is the same either side of the call
        // unless midnight passed in between.
        {"", AnyOf(warning.body(2, before), warning.body(2, after)), 1},
        {"", AnyOf(critical.body(2, before), critical.body(2, after)), 2},
        {"Codex weekly quota is running fast", AnyOf(pace.body(before), pace.body(after)), 1},
    };
    constexpr std::size_t kinds = std::size(expected);

    const auto calls = newCalls(kinds);
    ASSERT_EQ(calls.size(), kinds);
    const auto history = newHistory();
    ASSERT_EQ(history.size(), kinds);
    for (std::size_t i = 0; i < kinds; ++i) {
        SCOPED_TRACE(i);
        const auto& call = calls[i];
        EXPECT_EQ(call.appName(), quoted("Tallyglass"));
        EXPECT_EQ(call.replacesId(), "uint32 0");
        EXPECT_EQ(call.icon(), quoted("tallyglass"));  // the program's icon, by name
        EXPECT_EQ(call.summary(), quoted(expected[i].summary));
        EXPECT_EQ(call.expireTimeout(), "int32 -1");
        EXPECT_EQ(call.hints, (std::map<std::string, std::string>{
                                  {"urgency", "byte " + std::to_string(expected[i].urgency)},
                                  {"sound-name", quoted("message-new-instant")},
                                  {"desktop-entry", quoted("tallyglass")},
                              }));

        const auto& shown = history[i];
        EXPECT_EQ(shown.appName, "Tallyglass");
        EXPECT_EQ(shown.summary, expected[i].summary);
        EXPECT_THAT(shown.body, expected[i].body);
        EXPECT_EQ(call.body(), quoted(shown.body));
        EXPECT_EQ(shown.timeoutMicroseconds, expected[i].urgency == 2 ? 0 : 3'600'000'000)
            << "dunst did not take the urgency " << expected[i].urgency;
    }
    EXPECT_TRUE(
        log.contains("Notifications info: Submitted reset-expiry alert warning for this launch"));
    EXPECT_TRUE(
        log.contains("Notifications info: Submitted reset-expiry alert critical for this launch"));
}

TEST_F(DunstSessionTest, RepostingAnIdentifierReplacesItsNotification) {
    SystemNotificationService service;
    const double checkedAt = std::floor(now()) + 0.25;
    const auto previous = weeklySnapshot(25, checkedAt - 300);
    const ResetCreditExpiryAlert alert{Level::warning, instantFromSeconds(checkedAt + 7200)};
    const auto before = currentInstant();

    await([&]() -> asio::awaitable<void> {
        co_await service.notify(LimitNotificationEvent::lowQuota, previous,
                                weeklySnapshot(15, checkedAt));
        // The same whole check second: the same identifier.
        co_await service.notify(LimitNotificationEvent::lowQuota, previous,
                                weeklySnapshot(14, checkedAt + 0.5));
        co_await service.notify(alert, 2);
        co_await service.notify(alert, 3);
        co_await service.notify(LimitNotificationEvent::lowQuota, previous,
                                weeklySnapshot(15, checkedAt + 1));
    }());
    SystemNotificationService relaunched;
    await(relaunched.notify(alert, 4));

    const auto calls = newCalls(6);
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].replacesId(), "uint32 0");
    EXPECT_NE(calls[1].replacesId(), "uint32 0");
    EXPECT_EQ(calls[2].replacesId(), "uint32 0");
    EXPECT_NE(calls[3].replacesId(), "uint32 0");
    EXPECT_NE(calls[3].replacesId(), calls[1].replacesId());
    EXPECT_EQ(calls[4].replacesId(), "uint32 0") << "a later check is a new notification";
    EXPECT_EQ(calls[5].replacesId(), "uint32 0") << "a new launch identifies its alerts anew";

    const auto after = currentInstant();

    // Four on screen: each replacement took the place of the first post of its identifier.
    const auto history = newHistory();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(calls[1].replacesId(), "uint32 " + std::to_string(history[0].id));
    EXPECT_EQ(calls[3].replacesId(), "uint32 " + std::to_string(history[1].id));
    EXPECT_EQ(history[0].body, "Less than 20% remaining.");
    EXPECT_THAT(history[1].body, AnyOf(alert.body(3, before), alert.body(3, after)));
    EXPECT_EQ(history[2].body, "Less than 20% remaining.");
    EXPECT_THAT(history[3].body, AnyOf(alert.body(4, before), alert.body(4, after)));
}

// dunst lists a notification in its history once it is closed: without close-all, exactly the
// withdrawn ones are there.
std::vector<DunstEntry> historyWithoutClosing() {
    const auto history = nlohmann::json::parse(runCommand("dunstctl history"));
    std::vector<DunstEntry> entries;
    for (const auto& item : history.at("data").at(0)) {
        entries.push_back({item.at("id").at("data").get<std::int64_t>(), "",
                           item.at("summary").at("data").get<std::string>(),
                           item.at("body").at("data").get<std::string>(), 0});
    }
    return entries;
}

TEST_F(DunstSessionTest, WithdrawingClosesTheStaleNoticesAndLeavesTheRest) {
    SystemNotificationService service;
    const double checkedAt = std::floor(now());
    const auto previous = weeklySnapshot(50, checkedAt - 300);
    const ShortLimitAlert reached{ShortLimitAlert::Kind::reached, 300,
                                  instantFromSeconds(checkedAt + 3600)};
    await([&]() -> asio::awaitable<void> {
        co_await service.notify(LimitNotificationEvent::lowQuota, previous,
                                weeklySnapshot(15, checkedAt));
        co_await service.notify(reached);
        co_await service.notify(LimitNotificationEvent::redQuota, previous,
                                weeklySnapshot(5, checkedAt));
    }());
    const auto calls = newCalls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].summary(), quoted("Codex 5-hour limit reached"));
    EXPECT_EQ(calls[1].body(), quoted(reached.body(instantFromSeconds(checkedAt))));
    EXPECT_EQ(calls[1].hints.at("urgency"), "byte 2");

    await(service.withdraw({"tallyglass-lowQuota-", reached.notificationIdentifier()}));
    // Closed already: no failure, nothing more to close.
    await(service.withdraw({"tallyglass-lowQuota-"}));
    std::vector<std::string> closed;
    for (int attempt = 0; attempt < 100 && closed.size() < 2; ++attempt) {
        closed.clear();
        for (const auto& entry : historyWithoutClosing()) {
            if (entry.id > lastIdBefore_) {
                closed.push_back(entry.summary + ": " + entry.body);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_THAT(closed,
                ::testing::UnorderedElementsAre(
                    "Codex weekly quota is low: Less than 20% remaining.",
                    "Codex 5-hour limit reached: " + reached.body(instantFromSeconds(checkedAt))));
    // The red notice is still on screen: close-all adds it.
    EXPECT_EQ(newHistory().size(), 3u);
}

TEST_F(DunstSessionTest, PermissionIsAuthorizedAndOperationsResumeOnTheCallersThread) {
    SystemNotificationService service;
    asio::io_context io;
    std::vector<State> states;
    std::vector<std::thread::id> resumedOn;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            states.push_back(co_await service.authorizationStatus());
            resumedOn.push_back(std::this_thread::get_id());
            states.push_back(co_await service.requestAuthorization());
            resumedOn.push_back(std::this_thread::get_id());
            co_await service.notify(LimitNotificationEvent::quotaIncreased,
                                    weeklySnapshot(30, now()), weeklySnapshot(60, now()));
            resumedOn.push_back(std::this_thread::get_id());
        },
        asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(states, (std::vector{State::authorized, State::authorized}));
    EXPECT_EQ(resumedOn, std::vector(3, std::this_thread::get_id()));
    newCalls(1);
}

// --- the watching program, end to end ----------------------------------------------------------

namespace fs = std::filesystem;

// tallyglass with its standard output in a file, read back line by line as JSON.
class WatchingProgram {
public:
    WatchingProgram(const std::vector<std::string>& arguments, const fs::path& folder)
        : output_(folder / "stdout"), errors_(folder / "stderr") {
        std::vector<std::string> argumentText{TALLYGLASS_PROGRAM};
        argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
        // No notification-state override: the system notifier on this session's bus.
        std::vector<std::string> environmentText{
            "HOME=" + folder.string(),
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "LANG=en_US.UTF-8",
            "TZ=UTC",
            "DBUS_SESSION_BUS_ADDRESS=" + environment("DBUS_SESSION_BUS_ADDRESS"),
            "XDG_RUNTIME_DIR=" + environment("XDG_RUNTIME_DIR"),
        };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const auto argv = pointers(argumentText);
        const auto envp = pointers(environmentText);
        const int status =
            posix_spawn(&pid_, TALLYGLASS_PROGRAM, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << TALLYGLASS_PROGRAM;
        }
    }

    ~WatchingProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The first line after the last one returned that satisfies wanted.
    std::optional<nlohmann::json> awaitLine(
        const std::function<bool(const nlohmann::json&)>& wanted) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            std::ifstream output(output_);
            std::vector<std::string> lines;
            std::string text((std::istreambuf_iterator<char>(output)), {});
            for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos;
                 begin = end + 1) {
                lines.push_back(text.substr(begin, end - begin));
            }
            for (; consumed_ < lines.size(); ++consumed_) {
                auto value = nlohmann::json::parse(lines[consumed_]);
                if (wanted(value)) {
                    ++consumed_;
                    return value;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // SIGTERM, then the exit status.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string errors() const {
        std::ifstream errors(errors_);
        return std::string((std::istreambuf_iterator<char>(errors)), {});
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (auto& text : texts) {
            result.push_back(text.data());
        }
        result.push_back(nullptr);
        return result;
    }

    fs::path output_;
    fs::path errors_;
    pid_t pid_ = -1;
    std::size_t consumed_ = 0;
};

void writeFixture(const fs::path& path, double usedPercent, std::int64_t resetsAt) {
    const auto temporary = path.string() + ".new";
    std::ofstream(temporary) << R"({"rateLimitsByLimitId": {"codex": {"limitId": "codex", )"
                             << R"("secondary": {"usedPercent": )" << usedPercent
                             << R"(, "windowDurationMins": 10080, "resetsAt": )" << resetsAt
                             << "}}}}";
    fs::rename(temporary, path);  // the program never reads half a file
}

std::function<bool(const nlohmann::json&)> readyWith(double remainingPercent) {
    return [remainingPercent](const nlohmann::json& value) {
        return value["state"] == "ready" && !value["refreshing"].get<bool>() &&
               value["remainingPercent"] == remainingPercent;
    };
}

using WatchEndToEndTest = DunstSessionTest;

TEST_F(WatchEndToEndTest, TheWatchingProgramPostsEachCrossingOnceToDunst) {
    const auto folder = fs::path(environment("XDG_RUNTIME_DIR")) / "watch";
    fs::create_directories(folder);
    const auto fixture = folder / "limits.json";
    // Half an hour of slack: the exhausted text reads whole hours at the time of the check.
    const auto resetsAt = static_cast<std::int64_t>(now()) + 49 * 3600 + 1800;
    writeFixture(fixture, 75, resetsAt);
    WatchingProgram program(
        {"--watch", "--format", "json", "--fixture", fixture.string(), "--poll-interval", "5"},
        folder);

    const auto first = program.awaitLine(readyWith(25));
    ASSERT_TRUE(first) << program.errors();
    EXPECT_EQ((*first)["notificationState"], "authorized");

    writeFixture(fixture, 85, resetsAt);
    const auto low = program.awaitLine(readyWith(15));
    ASSERT_TRUE(low) << program.errors();
    // Another poll at 15 %: a level that stays low does not notify again.
    const auto again = program.awaitLine([&](const nlohmann::json& value) {
        return readyWith(15)(value) && value["checkedAt"] != (*low)["checkedAt"];
    });
    ASSERT_TRUE(again) << program.errors();

    writeFixture(fixture, 100, resetsAt);
    ASSERT_TRUE(program.awaitLine(readyWith(0))) << program.errors();
    const auto calls = newCalls(2);
    EXPECT_EQ(program.stop(), 0) << program.errors();

    EXPECT_EQ(calls.size(), 2u);
    const auto history = newHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].summary, "Codex weekly quota is low");
    EXPECT_EQ(history[0].body, "Less than 20% remaining.");
    EXPECT_EQ(history[1].summary, "Codex weekly limit exhausted");
    EXPECT_EQ(history[1].body, "Reset is in 2 days 1 hour.");
    EXPECT_EQ(history[1].timeoutMicroseconds, 0) << "critical";
}

// --- a bus without a notification server --------------------------------------------------------

template <typename Operation>
void expectNotAuthorized(Operation operation) {
    try {
        await(operation());
        ADD_FAILURE() << "posted without permission";
    } catch (const NotificationDeliveryError& error) {
        EXPECT_EQ(error.which(), NotificationDeliveryError::Case::notAuthorized);
    }
}

void expectUnknownAndNothingPosted(SystemNotificationService& service) {
    testing::LogCapture log;
    EXPECT_EQ(await(service.authorizationStatus()), State::unknown);
    EXPECT_EQ(await(service.requestAuthorization()), State::unknown);
    expectNotAuthorized([&] {
        return service.notify(LimitNotificationEvent::quotaExhausted, weeklySnapshot(5, now()),
                              weeklySnapshot(0, now()));
    });
    expectNotAuthorized([&] {
        return service.notify(
            ResetCreditExpiryAlert{Level::critical, instantFromSeconds(now() + 600)}, 1);
    });
    expectNotAuthorized([&] {
        return service.notify(
            PaceAlert{instantFromSeconds(now() + 3600), instantFromSeconds(now() + 86400)});
    });
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(EmptySessionTest, NoServerMeansUnknownAndNothingIsPosted) {
    if (sessionMode() != "empty") {
        GTEST_SKIP() << "runs inside session/run-in-session.sh empty";
    }
    SystemNotificationService service;
    expectUnknownAndNothingPosted(service);
}

// --- a bus that can start a server --------------------------------------------------------------

TEST(ActivatableSessionTest, AnActivatableServerIsAuthorizedAndOnlyNotifyStartsIt) {
    if (sessionMode() != "activatable") {
        GTEST_SKIP() << "runs inside session/run-in-session.sh activatable";
    }
    const std::filesystem::path marker = environment("TALLYGLASS_TEST_ACTIVATION_MARKER");
    testing::LogCapture log;
    SystemNotificationService service;

    EXPECT_EQ(await(service.authorizationStatus()), State::authorized);
    EXPECT_EQ(await(service.requestAuthorization()), State::authorized);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "reading the permission started the server";

    // The stand-in server exits without taking the name; the bus's error is the failure.
    for (int kind = 0; kind < 2; ++kind) {
        try {
            if (kind == 0) {
                await(service.notify(LimitNotificationEvent::lowQuota, weeklySnapshot(25, now()),
                                     weeklySnapshot(15, now())));
            } else {
                await(service.notify(
                    ResetCreditExpiryAlert{Level::warning, instantFromSeconds(now() + 7200)}, 1));
            }
            ADD_FAILURE() << "the failed activation was reported as success";
        } catch (const DesktopBusError& error) {
            EXPECT_EQ(error.name(), "org.freedesktop.DBus.Error.Spawn.ChildExited");
            EXPECT_EQ(error.description(),
                      "Process org.freedesktop.Notifications exited with status 3");
        }
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(AbandonedCallerTest, ACallerWhoseContextIsDestroyedMidOperationIsLeftAlone) {
    if (sessionMode() != "activatable" || environment("TALLYGLASS_TEST_ACTIVATION_DELAY").empty()) {
        GTEST_SKIP() << "runs inside session/run-in-session.sh activatable, with a slow server";
    }
    const std::filesystem::path marker = environment("TALLYGLASS_TEST_ACTIVATION_MARKER");
    SystemNotificationService service;
    bool resumed = false;
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                try {
                    co_await service.notify(LimitNotificationEvent::lowQuota,
                                            weeklySnapshot(25, now()), weeklySnapshot(15, now()));
                } catch (const Error&) {
                }
                resumed = true;
            },
            asio::detached);
        for (int attempt = 0; attempt < 250 && !std::filesystem::exists(marker); ++attempt) {
            io.run_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(std::filesystem::exists(marker));
        // Notify now waits for the server the bus is starting; the program quits.
    }
    // A later post is answered no earlier than the abandoned one: both wait for that start.
    EXPECT_THROW(await(service.notify(LimitNotificationEvent::redQuota, weeklySnapshot(15, now()),
                                      weeklySnapshot(5, now()))),
                 DesktopBusError);
    EXPECT_FALSE(resumed);
}

// --- no session bus at all ----------------------------------------------------------------------

std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == getpid()) {
            children.push_back(std::stoi(entry.path().filename()));
        }
    }
    return children;
}

TEST(NoSessionBusTest, WithoutAnyBusThePermissionIsUnknownAndNoBusIsLaunched) {
    if (sessionMode() != "none") {
        GTEST_SKIP() << "runs with DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR unset";
    }
    ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    ASSERT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    SystemNotificationService service;
    expectUnknownAndNothingPosted(service);
    EXPECT_THAT(childProcesses(), IsEmpty());
    EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
}

// --- the bus goes away --------------------------------------------------------------------------

bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST(LostBusTest, ABusThatEndsLeavesTheServiceWorking) {
    if (sessionMode() != "empty" || environment("TALLYGLASS_TEST_MAY_STOP_BUS") != "1") {
        GTEST_SKIP() << "runs inside session/run-in-session.sh empty, allowed to stop its bus";
    }
    const auto bus = static_cast<pid_t>(std::stol(environment("TALLYGLASS_TEST_BUS_PID")));
    SystemNotificationService service;
    ASSERT_EQ(await(service.authorizationStatus()), State::unknown);  // connected

    ASSERT_EQ(kill(bus, SIGTERM), 0);
    for (int attempt = 0; attempt < 250 && !ended(bus); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ended(bus));

    // The connection breaks underneath; the service notices, and every later connect fails.
    expectUnknownAndNothingPosted(service);
    EXPECT_EQ(await(service.authorizationStatus()), State::unknown);
}

}  // namespace
}  // namespace tallyglass
