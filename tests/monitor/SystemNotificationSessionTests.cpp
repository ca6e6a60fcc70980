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

#include "limits/LimitBlock.h"
#include "monitor/LimitNotificationPolicy.h"
#include "monitor/ResetCreditExpiryPolicy.h"
#include "monitor/SystemNotificationService.h"
#include "monitor/WeeklySnapshot.h"
#include "support/LogCapture.h"
#include "text/Formatters.h"
#include "text/LimitTexts.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using ::testing::AnyOf;
using ::testing::IsEmpty;
using Level = ResetCreditExpiryAlert::Level;
using testing::weeklySnapshot;
using State = NotificationPermissionState;

// Maps an unset variable to an empty string, because building a std::string from a null pointer is
// undefined. Unset and empty look alike here, so a test that needs the difference calls getenv
// itself.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Empty outside a prepared session, which matches none of the modes and so makes the suites skip.
std::string sessionMode() {
    return environment("TALLYGLASS_TEST_SESSION");
}

// Runs one operation to completion on an io_context of this thread.
template <typename T>
T await(asio::awaitable<T> operation) {
    asio::io_context io;
    // The future carries the result or the exception out of the coroutine. run() has to come
    // before get(): nothing else drives this io_context, so a get() first would block forever.
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

double now() {
    return secondsSinceEpoch(currentInstant());
}

constexpr const char* kLaunch = "4b0c1c2e-3f5a-4d6b-8c7d-9e0f1a2b3c4d";

Notice lowNotice(double remaining, double checkedAt) {
    return quotaNotice(LimitNotificationEvent::lowQuota, weeklySnapshot(remaining, checkedAt));
}

// A block of the main limit as the rule gives it, told at now.
BlockAlert blockAlert(LimitBlock::Cause cause, std::int64_t minutes, double until,
                      std::optional<std::string> reachedType = std::nullopt,
                      BlockAlert::Kind kind = BlockAlert::Kind::blocked) {
    LimitBlock block{
        cause, "codex", std::nullopt, minutes, instantFromSeconds(until), std::move(reachedType)};
    if (cause == LimitBlock::Cause::reachedType) {
        block.until.reset();
    }
    return {kind, std::move(block), instantFromSeconds(until)};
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
    // pclose gives the wait status, which is 0 only after a normal exit with code 0. A failing
    // command is recorded as a test failure, but its output is still returned to the caller.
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
    // Closing comes first so that what is still on screen also appears in the history read next.
    // This makes reading a destructive step: after it nothing of the earlier notifications is on
    // screen any more.
    runCommand("dunstctl close-all");
    const auto history = nlohmann::json::parse(runCommand("dunstctl history"));
    std::vector<DunstEntry> entries;
    // The history is a list inside a list, and each field wraps its value in an object with a
    // "data" member. A missing field makes at() throw, which fails the test instead of yielding an
    // empty entry.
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
    // The indices below follow from the printed layout: 0 to 4 are the first five arguments, 5 and
    // 6 the opening and closing lines of the actions array, 7 and 8 those of the hints, and 9 the
    // timeout.
    std::vector<std::string> arguments;        // top-level lines: "string \"Tallyglass\"", ...
    std::map<std::string, std::string> hints;  // "urgency" -> "byte 2"

    std::string argument(std::size_t index) const {
        // An index past the end gives an empty string, so a short call fails a comparison instead
        // of reading out of bounds.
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

// Values are compared in the printed form, type word and quotes included, so a value sent with the
// wrong D-Bus type does not match.
std::string quoted(const std::string& text) {
    return "string \"" + text + "\"";
}

std::string trimmed(const std::string& line) {
    const auto begin = line.find_first_not_of(' ');
    return begin == std::string::npos ? "" : line.substr(begin);
}

// Parses the whole log anew on each call. A line without indentation starts a new message and ends
// the previous one; a "method call" header opens a candidate, and the indented lines after it fill
// in its arguments and hints. The indentation tells top-level arguments from the contents of
// arrays.
std::vector<NotifyCall> readNotifyCalls() {
    std::ifstream log(environment("TALLYGLASS_TEST_NOTIFY_LOG"));
    std::vector<NotifyCall> calls;
    std::optional<NotifyCall> current;
    std::string key;
    bool keyNext = false;
    // A call whose later argument lines are not in the log yet has fewer than ten and is dropped;
    // a later read picks it up once it has been written out.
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
        // The difference in length is the number of leading blanks. Three mark a top-level
        // argument; dictionary entries inside the hints are indented further and go to the
        // branches below.
        if (line.size() - text.size() == 3) {
            current->arguments.push_back(text);
        } else if (text == "dict entry(") {
            keyNext = true;
        } else if (keyNext && text.starts_with("string \"")) {
            // Cuts the text out of its quotes: 8 characters stand before it and one after. For
            // string "urgency", 16 characters long, substr(8, 7) gives urgency.
            key = text.substr(8, text.size() - 9);
            keyNext = false;
        } else if (text.starts_with("variant ")) {
            // Drops the word "variant" and the padding after it, so the hint is stored as "byte
            // 2". It belongs to the key read just before, and the map keeps the last value if a
            // key repeats.
            current->hints[key] = trimmed(text.substr(7));
        }
    }
    // The last call has no header after it to end it, so it is finished here.
    finish();
    return calls;
}

// dbus-monitor writes a call shortly after the bus routed it; wait for it.
std::vector<NotifyCall> waitForNotifyCalls(std::size_t count) {
    // Up to 250 tries 20 ms apart, about five seconds. The result may hold more calls than asked
    // for, or fewer after the time is up, so callers check the size themselves.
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
        // The tests of a session share one log and one dunst, so each test notes where it starts:
        // the number of calls logged so far and the highest notification id. Reading the history
        // here also closes what an earlier test left on screen, which would otherwise turn up in
        // this test's history.
        callsBefore_ = readNotifyCalls().size();
        for (const auto& entry : closeAllAndReadHistory()) {
            lastIdBefore_ = std::max(lastIdBefore_, entry.id);
        }
    }

    std::vector<NotifyCall> newCalls(std::size_t count) const {
        auto calls = waitForNotifyCalls(callsBefore_ + count);
        // The log only grows, so the calls from before this test are its first callsBefore_
        // entries. Erasing them needs at least that many in the list, which holds as long as
        // nobody truncates the log.
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore_));
        return calls;
    }

    // In posting order: dunst numbers its notifications upwards, and a replacement keeps the id.
    std::vector<DunstEntry> newHistory() const {
        // Closes whatever is on screen, so a test must make its checks on open notifications
        // before calling this.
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
    SystemNotificationService service;
    const double checkedAt = now();
    const auto at = instantFromSeconds(checkedAt);
    using Cause = LimitBlock::Cause;
    const std::vector<Notice> notices = {
        lowNotice(15, checkedAt),
        quotaNotice(LimitNotificationEvent::redQuota, weeklySnapshot(5, checkedAt)),
        quotaNotice(LimitNotificationEvent::quotaIncreased, weeklySnapshot(45, checkedAt)),
        blockNotice(blockAlert(Cause::weeklyWindow, 10080, checkedAt + 49 * 3600), at),
        blockNotice(blockAlert(Cause::shortWindow, 300, checkedAt + 3600), at),
        blockNotice(blockAlert(Cause::reachedType, 0, checkedAt + 86400,
                               std::string(ReachedTypes::ownerUsageLimitReached)),
                    at),
        blockNotice(blockAlert(Cause::shortWindow, 300, checkedAt - 5, std::nullopt,
                               BlockAlert::Kind::usable),
                    at),
        resetExpiryNotice({ResetCreditExpiryAlert::Level::warning, at + Seconds(3 * 3600)}, 2,
                          kLaunch, at),
        resetExpiryNotice({ResetCreditExpiryAlert::Level::critical, at + Seconds(1800)}, 2, kLaunch,
                          at),
        paceNotice({at + Seconds(2 * 86400), at + Seconds(3 * 86400)}, at),
        Notice{"tallyglass-silent-1", "Quiet", "Posted without a sound.", Notice::Urgency::normal,
               false},
    };
    await([&]() -> asio::awaitable<void> {
        for (const auto& notice : notices) {
            co_await service.post(notice);
        }
    }());

    const auto calls = newCalls(notices.size());
    ASSERT_EQ(calls.size(), notices.size());
    const auto history = newHistory();
    ASSERT_EQ(history.size(), notices.size());
    for (std::size_t i = 0; i < notices.size(); ++i) {
        SCOPED_TRACE(notices[i].identifier);
        const auto& call = calls[i];
        const int urgency = notices[i].urgency == Notice::Urgency::critical ? 2 : 1;
        EXPECT_EQ(call.appName(), quoted("Tallyglass"));
        EXPECT_EQ(call.replacesId(), "uint32 0");
        EXPECT_EQ(call.icon(), quoted("tallyglass"));  // the program's icon, by name
        EXPECT_EQ(call.summary(), quoted(notices[i].title));
        EXPECT_EQ(call.expireTimeout(), "int32 -1");
        std::map<std::string, std::string> hints{
            {"urgency", "byte " + std::to_string(urgency)},
            {"desktop-entry", quoted("tallyglass")},
        };
        if (notices[i].sound) {
            hints.emplace("sound-name", quoted("message-new-instant"));
        }
        EXPECT_EQ(call.hints, hints);

        const auto& shown = history[i];
        EXPECT_EQ(shown.appName, "Tallyglass");
        EXPECT_EQ(shown.summary, notices[i].title);
        EXPECT_EQ(shown.body, notices[i].body);
        EXPECT_EQ(call.body(), quoted(shown.body));
        EXPECT_EQ(shown.timeoutMicroseconds, urgency == 2 ? 0 : 3'600'000'000)
            << "dunst did not take the urgency " << urgency;
    }
    // The blocked notices as a user reads them.
    EXPECT_EQ(history[4].summary, "Codex is blocked");
    EXPECT_THAT(history[4].body, ::testing::StartsWith("5-hour limit reached, resets "));
    EXPECT_EQ(history[5].body,
              "Your workspace's usage limit is reached; you can raise it in the workspace's "
              "settings.");
    EXPECT_EQ(history[6].summary, "Codex can be used again");
}

TEST_F(DunstSessionTest, RepostingAnIdentifierReplacesItsNotification) {
    SystemNotificationService service;
    const double checkedAt = std::floor(now()) + 0.25;
    const auto at = instantFromSeconds(checkedAt);
    const ResetCreditExpiryAlert alert{Level::warning, instantFromSeconds(checkedAt + 7200)};
    const auto expiry = [&](std::int64_t count) {
        return resetExpiryNotice(alert, count, kLaunch, at);
    };

    await([&]() -> asio::awaitable<void> {
        co_await service.post(lowNotice(15, checkedAt));
        // The same whole check second: the same identifier.
        co_await service.post(lowNotice(14, checkedAt + 0.5));
        co_await service.post(expiry(2));
        co_await service.post(expiry(3));
        co_await service.post(lowNotice(15, checkedAt + 1));
    }());
    SystemNotificationService relaunched;
    await(relaunched.post(expiry(4)));

    const auto calls = newCalls(6);
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].replacesId(), "uint32 0");
    EXPECT_NE(calls[1].replacesId(), "uint32 0");
    EXPECT_EQ(calls[2].replacesId(), "uint32 0");
    EXPECT_NE(calls[3].replacesId(), "uint32 0");
    EXPECT_NE(calls[3].replacesId(), calls[1].replacesId());
    EXPECT_EQ(calls[4].replacesId(), "uint32 0") << "a later check is a new notification";
    EXPECT_EQ(calls[5].replacesId(), "uint32 0") << "a new service knows none of the old ids";

    // Four on screen: each replacement took the place of the first post of its identifier.
    const auto history = newHistory();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(calls[1].replacesId(), "uint32 " + std::to_string(history[0].id));
    EXPECT_EQ(calls[3].replacesId(), "uint32 " + std::to_string(history[1].id));
    EXPECT_EQ(history[0].body, "Less than 20% remaining.");
    EXPECT_EQ(history[1].body, expiry(3).body);
    EXPECT_EQ(history[2].body, "Less than 20% remaining.");
    EXPECT_EQ(history[3].body, expiry(4).body);
}

// dunst lists a notification in its history once it is closed: without close-all, exactly the
// withdrawn ones are there.
std::vector<DunstEntry> historyWithoutClosing() {
    const auto history = nlohmann::json::parse(runCommand("dunstctl history"));
    std::vector<DunstEntry> entries;
    for (const auto& item : history.at("data").at(0)) {
        // The application name and the timeout are not needed by the caller and stay empty and 0.
        entries.push_back({item.at("id").at("data").get<std::int64_t>(), "",
                           item.at("summary").at("data").get<std::string>(),
                           item.at("body").at("data").get<std::string>(), 0});
    }
    return entries;
}

TEST_F(DunstSessionTest, WithdrawingClosesTheStaleNoticesAndLeavesTheRest) {
    SystemNotificationService service;
    const double checkedAt = std::floor(now());
    const auto reached = blockAlert(LimitBlock::Cause::shortWindow, 300, checkedAt + 3600);
    const auto blocked = blockNotice(reached, instantFromSeconds(checkedAt));
    await([&]() -> asio::awaitable<void> {
        co_await service.post(lowNotice(15, checkedAt));
        co_await service.post(blocked);
        co_await service.post(
            quotaNotice(LimitNotificationEvent::redQuota, weeklySnapshot(5, checkedAt)));
    }());
    const auto calls = newCalls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].summary(), quoted("Codex is blocked"));
    EXPECT_EQ(calls[1].body(), quoted(blocked.body));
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
    EXPECT_THAT(closed, ::testing::UnorderedElementsAre(
                            "Codex weekly quota is low: Less than 20% remaining.",
                            "Codex is blocked: " + blocked.body));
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
            co_await service.post(
                quotaNotice(LimitNotificationEvent::quotaIncreased, weeklySnapshot(60, now())));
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
    // Starts the program with standard input from /dev/null and both outputs in files under the
    // folder, which must exist already. O_TRUNC empties files left by an earlier run, so that the
    // line count starts at zero along with consumed_. The environment is built from scratch, so
    // settings of the test runner do not reach the child, and UTC and the locale fix the wording
    // of its texts.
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
        // The pointers lead into the strings of the two vectors, so neither vector may change or
        // go away before posix_spawn returns.
        const auto argv = pointers(argumentText);
        const auto envp = pointers(environmentText);
        const int status =
            posix_spawn(&pid_, TALLYGLASS_PROGRAM, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) {
            // Marks that there is no child, so the destructor leaves the pid alone.
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << TALLYGLASS_PROGRAM;
        }
    }

    // Ends a child that is still running when a failed assertion leaves the test early, and waits
    // for it so that no zombie stays behind. The guard matters: kill with a pid of -1 would signal
    // each process the user is allowed to signal.
    ~WatchingProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The first line after the last one returned that satisfies wanted.
    std::optional<nlohmann::json> awaitLine(
        const std::function<bool(const nlohmann::json&)>& wanted) {
        // Up to 300 tries 50 ms apart, at least 15 seconds, which spans about three polls at the
        // interval of 5 seconds used below.
        for (int attempt = 0; attempt < 300; ++attempt) {
            std::ifstream output(output_);
            std::vector<std::string> lines;
            std::string text((std::istreambuf_iterator<char>(output)), {});
            // Takes only lines that end in a line break. A last line the program is still writing
            // is left for the next try, since parsing half of it would throw.
            for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos;
                 begin = end + 1) {
                lines.push_back(text.substr(begin, end - begin));
            }
            // Lines that do not match are passed over for good, so later calls look only at newer
            // ones. The child only appends to its output, so the index stays valid although the
            // file is read again on each try.
            for (; consumed_ < lines.size(); ++consumed_) {
                auto value = nlohmann::json::parse(lines[consumed_]);
                if (wanted(value)) {
                    // Returning skips the increment of the loop, so the matching line is counted
                    // here; without this the next call would return it again.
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
        // The child has been reaped and its pid may be given to another process, so the destructor
        // must not signal it.
        pid_ = -1;
        // A child ended by a signal gives 128 plus the signal number, as a shell reports it: 143
        // for SIGTERM. That keeps it apart from a regular exit with 0.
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
        // argv and envp are passed without a length and must end with a null pointer.
        result.push_back(nullptr);
        return result;
    }

    fs::path output_;
    fs::path errors_;
    pid_t pid_ = -1;
    std::size_t consumed_ = 0;
};

// The weekly window, and a five-hour one beside it when shortUsed is given.
void writeFixture(const fs::path& path, double usedPercent, std::int64_t resetsAt,
                  std::optional<double> shortUsed = std::nullopt, std::int64_t shortResetsAt = 0) {
    const auto temporary = path.string() + ".new";
    {
        std::ofstream out(temporary);
        out << R"({"rateLimitsByLimitId": {"codex": {"limitId": "codex", )";
        if (shortUsed) {
            out << R"("primary": {"usedPercent": )" << *shortUsed
                << R"(, "windowDurationMins": 300, "resetsAt": )" << shortResetsAt << "}, ";
        }
        out << R"("secondary": {"usedPercent": )" << usedPercent
            << R"(, "windowDurationMins": 10080, "resetsAt": )" << resetsAt << "}}}}";
    }
    fs::rename(temporary, path);  // the program never reads half a file
}

// The fixture gives the used share and the program reports the rest, so 75 written is awaited as
// 25. Lines printed during a refresh are left out because they may still show the previous
// reading.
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
    EXPECT_EQ(history[1].summary, "Codex is blocked");
    LimitBlock weekly{LimitBlock::Cause::weeklyWindow,
                      "codex",
                      std::nullopt,
                      10080,
                      instantFromSeconds(static_cast<double>(resetsAt)),
                      std::nullopt};
    EXPECT_EQ(history[1].body, LimitTexts::blockedText(weekly, currentInstant()) + ".");
    EXPECT_EQ(history[1].timeoutMicroseconds, 0) << "critical";
}

// A tray and a watch beside it, or a restart, over one history file: each blocking window is told
// once, and so is its end.
TEST_F(WatchEndToEndTest, ABlockIsToldOnceAcrossProgramsOverOneHistory) {
    const auto folder = fs::path(environment("XDG_RUNTIME_DIR")) / "watch-twice";
    fs::create_directories(folder / "first");
    fs::create_directories(folder / "second");
    const auto fixture = folder / "limits.json";
    const auto start = static_cast<std::int64_t>(now());
    const auto weeklyReset = start + 3 * 86400;
    const auto shortReset = start + 2 * 3600;
    writeFixture(fixture, 40, weeklyReset, 100, shortReset);
    const std::vector<std::string> arguments{
        "--watch",   "--format",       "json",
        "--fixture", fixture.string(), "--poll-interval",
        "5",         "--history",      (folder / "history.sqlite3").string()};
    const auto shortLeft = [](double remaining) {
        return [remaining](const nlohmann::json& value) {
            return readyWith(60)(value) && value["shortWindow"].is_object() &&
                   value["shortWindow"]["remainingPercent"] == remaining;
        };
    };
    WatchingProgram first(arguments, folder / "first");
    ASSERT_TRUE(first.awaitLine(readyWith(60))) << first.errors();
    ASSERT_EQ(newCalls(1).size(), 1u);
    WatchingProgram second(arguments, folder / "second");
    ASSERT_TRUE(second.awaitLine(readyWith(60))) << second.errors();
    // Both poll again while still blocked.
    ASSERT_TRUE(first.awaitLine(readyWith(60)));
    ASSERT_TRUE(second.awaitLine(readyWith(60)));

    writeFixture(fixture, 40, weeklyReset, 0, shortReset + 5 * 3600);
    ASSERT_TRUE(first.awaitLine(shortLeft(100))) << first.errors();
    ASSERT_TRUE(second.awaitLine(shortLeft(100))) << second.errors();
    ASSERT_TRUE(first.awaitLine(readyWith(60)));
    ASSERT_TRUE(second.awaitLine(readyWith(60)));
    EXPECT_EQ(first.stop(), 0) << first.errors();
    EXPECT_EQ(second.stop(), 0) << second.errors();

    const auto calls = newCalls(2);
    EXPECT_EQ(calls.size(), 2u);
    std::vector<std::string> told;
    for (const auto& entry : newHistory()) {
        told.push_back(entry.summary + ": " + entry.body);
    }
    LimitBlock fiveHour{LimitBlock::Cause::shortWindow,
                        "codex",
                        std::nullopt,
                        300,
                        instantFromSeconds(static_cast<double>(shortReset)),
                        std::nullopt};
    EXPECT_THAT(
        told, ::testing::ElementsAre(
                  "Codex is blocked: " + LimitTexts::blockedText(fiveHour, currentInstant()) + ".",
                  "Codex can be used again: The 5-hour limit has reset."));
}

// --- a bus without a notification server --------------------------------------------------------

template <typename Operation>
void expectNotAuthorized(Operation operation) {
    // Takes a function instead of an awaitable, so creating the operation is covered by the try
    // block as well. Another type of exception is not caught and fails the calling test.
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
        return service.post(blockNotice(
            blockAlert(LimitBlock::Cause::weeklyWindow, 10080, now() + 86400), currentInstant()));
    });
    expectNotAuthorized([&] { return service.post(lowNotice(15, now())); });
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
                await(service.post(lowNotice(15, now())));
            } else {
                await(service.post(
                    resetExpiryNotice({Level::warning, instantFromSeconds(now() + 7200)}, 1,
                                      kLaunch, currentInstant())));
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
                    co_await service.post(lowNotice(15, now()));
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
    EXPECT_THROW(await(service.post(lowNotice(14, now() + 1))), DesktopBusError);
    EXPECT_FALSE(resumed);
}

// --- no session bus at all ----------------------------------------------------------------------

std::vector<pid_t> childProcesses() {
    // Finds the direct children of this process by reading the parent pid from each process's stat
    // file under /proc.
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries of /proc that are not processes have no such file to read, and a process may end
        // between the listing and the read; both are skipped.
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        // The folder name is converted only after the parent matched. This keeps std::stoi away
        // from names such as "self", whose stat file describes this process and names its parent
        // instead.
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
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto before = threads();
    SystemNotificationService service;
    expectUnknownAndNothingPosted(service);
    await(service.withdraw({""}));
    EXPECT_THAT(childProcesses(), IsEmpty());
    EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    // Nothing to reach: the service's thread was never started.
    EXPECT_EQ(threads(), before);
}

// --- the bus goes away --------------------------------------------------------------------------

bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A zombie counts as ended, because its parent may not have reaped it yet. The state letter
    // stands two characters after the last closing parenthesis: in "123 (name) Z 1" that is Z. An
    // unreadable file means that the process is gone.
    return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
}

// Connects, ends the bus and then repeats the checks for a session without a server. The extra
// variable is required because the session cannot be used by other tests afterwards.
TEST(LostBusTest, ABusThatEndsLeavesTheServiceWorking) {
    if (sessionMode() != "empty" || environment("TALLYGLASS_TEST_MAY_STOP_BUS") != "1") {
        GTEST_SKIP() << "runs inside session/run-in-session.sh empty, allowed to stop its bus";
    }
    const auto bus = static_cast<pid_t>(std::stol(environment("TALLYGLASS_TEST_BUS_PID")));
    SystemNotificationService service;
    // Has to come before the kill: it opens the connection that is then lost, whereas a service
    // first used afterwards would merely fail to connect.
    ASSERT_EQ(await(service.authorizationStatus()), State::unknown);  // connected

    ASSERT_EQ(kill(bus, SIGTERM), 0);
    for (int attempt = 0; attempt < 250 && !ended(bus); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The checks below mean nothing while the bus is still running, so the test stops here if it
    // did not end in time.
    ASSERT_TRUE(ended(bus));

    // The connection breaks underneath; the service notices, and every later connect fails.
    expectUnknownAndNothingPosted(service);
    // Asked once more after the failed posts, to show that the service keeps answering after
    // repeated failures.
    EXPECT_EQ(await(service.authorizationStatus()), State::unknown);
}

}  // namespace
}  // namespace tallyglass
