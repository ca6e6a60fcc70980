// Runs the built tallyglass program as a user would and reads what it prints.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/SchemaValidation.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The build passes these paths in as macros, so the tests run exactly the binary and data it
// names. kCodexCli may be empty or name a file that is absent: RealCodexCli checks for both in
// SetUp and then skips its tests, or fails them when CI is set.
const std::string kProgram = TALLYGLASS_PROGRAM;
const std::string kFakeAppServer = TALLYGLASS_FAKE_APP_SERVER;
const std::string kCodexCli = TALLYGLASS_CODEX_CLI;
const fs::path kFixtures = fs::path(TALLYGLASS_TEST_DATA_DIR) / "app" / "fixtures";

// A child with its standard output and error on pipes.
class Program {
public:
    // With stdoutFile, standard output goes to that file instead of a pipe.
    Program(const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment,
            const std::optional<std::string>& stdoutFile = std::nullopt) {
        // The two public constructors differ only in where standard output goes; both leave the
        // work to start(), whose last argument asks for the small pipe.
        start(arguments, environment, stdoutFile, false);
    }
    // Standard output is a pipe of one page, and the test keeps a copy of the program's end of
    // it, to read the flags that the program left there once it has gone (flagsAfterExit).
    struct NarrowOutput {};
    // The empty tag type exists to select this overload. It takes no file, because the flags can
    // only be read back from a pipe whose writing end the test can duplicate.
    Program(const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, NarrowOutput) {
        start(arguments, environment, std::nullopt, true);
    }

    // Spawns the child and keeps the reading ends of its two pipes. The child gets exactly the
    // given environment and nothing from the test process. The test closes its own writing ends
    // after the spawn; otherwise neither stream would ever reach its end and wait() would run to
    // its time-out.
    void start(const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment,
               const std::optional<std::string>& stdoutFile, bool narrow) {
        int out[2];
        int err[2];
        // O_CLOEXEC keeps the four descriptors themselves out of the child; the dup2 actions below
        // make copies on 1 and 2 without the flag. If the child inherited a reading end, it would
        // be a reader of its own output, and closeOutput() could no longer produce a hang-up.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // An empty standard input, so that the child cannot take input from the terminal the tests
        // were started in, or wait for it.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The file is opened without O_CREAT, so it has to exist already, as /dev/full does. In
        // this case the child gets no copy of the pipe, and reading out[0] reports the end of the
        // output as soon as the test has closed out[1].
        if (stdoutFile) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile->c_str(), O_WRONLY,
                                             0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        }
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // posix_spawn takes arrays of char pointers, so the strings must stay alive and in place
        // until it returns. That is why argvText is completed first and the pointers are collected
        // in a second loop: adding a string later could move the others and leave pointers to
        // freed memory.
        std::vector<std::string> argvText{kProgram};
        argvText.insert(argvText.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& text : argvText) {
            argv.push_back(text.data());
        }
        // The array carries no length; the null pointer is what ends it. The same holds for envp
        // below.
        argv.push_back(nullptr);
        // Built in the same two steps as the arguments, as NAME=value texts, for the same reason:
        // envp points into these strings.
        std::vector<std::string> envText;
        for (const auto& [name, value] : environment) {
            envText.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& text : envText) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        // posix_spawn returns its error number instead of setting errno, so the result is kept
        // here and examined after the descriptors are tidied up.
        const int status =
            ::posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // With a capacity of 4096 bytes a few unread JSON lines are enough to block the writer.
        // The duplicate has to be taken before out[1] is closed. It shares one open file
        // description with the child's standard output, so a status flag such as O_NONBLOCK that
        // the child sets there can be read through writer_ even after the child has exited.
        if (narrow) {
            ::fcntl(out[0], F_SETPIPE_SZ, 4096);
            writer_ = ::fcntl(out[1], F_DUPFD_CLOEXEC, 0);
        }
        ::close(out[1]);
        ::close(err[1]);
        // From here the object owns both reading ends; pump() may replace them by /dev/null, but
        // they stay open descriptors until the destructor closes them.
        out_ = out[0];
        err_ = err[0];
        if (status != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
    }
    // Ends a child that a test left running, for instance after an ASSERT returned early from a
    // test with a watcher in it.
    ~Program() {
        if (writer_ >= 0) {
            ::close(writer_);
        }
        // reap() sets pid_ to -1, so a child already waited for is not signalled again under a
        // number the system may have given to another process. SIGKILL cannot be ignored, which
        // lets the waitpid here block without a time-out, even for the fake server that ignores
        // SIGTERM.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // The next complete stdout line, or nothing when none comes in time or the output ends.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout) {
        // The deadline is fixed once, so several short reads together cannot exceed the time-out.
        // A line taken here is removed from the buffer; output() later shows what is left.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The buffer is searched before any reading, since one read can bring in several
            // lines. With "a\nb\n" buffered, the first call returns "a" and the second returns "b"
            // without touching the pipe.
            if (auto end = stdout_.find('\n'); end != std::string::npos) {
                std::string line = stdout_.substr(0, end);
                stdout_.erase(0, end + 1);
                return line;
            }
            // A last piece without a line break is not returned; it stays in the buffer, where
            // output() shows it. The caller cannot tell a time-out from the end of the output by
            // this result.
            if (!pump(deadline)) {
                return std::nullopt;
            }
        }
    }

    // Reads both streams to their end and reaps the child; the exit status, or -1 on time-out.
    int wait(std::chrono::milliseconds timeout) {
        // One deadline covers the reading and the reaping. The streams are drained before the
        // child is reaped, because a child blocked on a full pipe would not get to its exit.
        const auto deadline = Clock::now() + timeout;
        // Only a program started with NarrowOutput has writer_ set; for the others the streams
        // come to an end by themselves.
        if (writer_ >= 0) {
            // Our copy of the program's end keeps the pipe open: reap first, then read the flags
            // the program left on that end, then let the pipe end.
            while (!reap() && Clock::now() < deadline) {
                // Short turns of at most 20 ms: the output goes on being drained, so that the
                // child can finish its last writes, and its exit is noticed soon. A single pump up
                // to the deadline would sit there, since the test's own copy keeps standard output
                // from ending.
                pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
            }
            // The flags are read before the copy is closed, as the description is gone after that.
            // Setting writer_ to -1 keeps the destructor from closing the same number twice.
            flagsAfterExit_ = ::fcntl(writer_, F_GETFL);
            ::close(std::exchange(writer_, -1));
        }
        // A stream ends when the last holder of its writing end is gone, including processes the
        // child started that inherited it. If one of those lives on, this loop lasts until the
        // deadline, and the exit status is still fetched below.
        while (pump(deadline)) {
        }
        // The child can close its streams a moment before it can be reaped, so the reaping is
        // repeated every 10 ms. It is tried before the clock is looked at, so a child that has
        // exited yields its status even when the reading used up the whole time-out.
        for (;;) {
            if (reap()) {
                return *status_;
            }
            // The child is left running here; the destructor kills it. No test expects -1, so a
            // hang shows as a failed comparison of the status.
            if (Clock::now() > deadline) {
                return -1;
            }
            ::usleep(10'000);
        }
    }

    // Empty unless the program was started with NarrowOutput and wait() has run.
    std::optional<int> flagsAfterExit() const { return flagsAfterExit_; }

    // Call this while the child has not been reaped: reap() sets pid_ to -1, and kill() gives that
    // number a meaning of its own.
    void signal(int number) { ::kill(pid_, number); }
    // The same condition as for signal(): a test that needs the number after wait() has to save it
    // first, as the pid file test does with watcherPid.
    pid_t pid() const { return pid_; }
    // Closes the reading end of standard output, as a status bar does when it goes away.
    void closeOutput() {
        ::close(out_);
        // /dev/null takes the place of the pipe so that out_ remains a descriptor that pump() can
        // poll and the destructor can close. It reports the end of file at once, so it holds
        // nothing up while standard error is still being read.
        out_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        outClosed_ = true;
    }
    // What nextLine() has not taken. It is complete only after wait() has read the stream to its
    // end.
    const std::string& output() const { return stdout_; }
    const std::string& errors() const { return stderr_; }

private:
    // Looks for the child's exit without blocking. It may be called again after it has succeeded:
    // the status is kept in status_, because the system hands it out once.
    bool reap() {
        if (status_) {
            return true;
        }
        int status = 0;
        // With WNOHANG the result is 0 while the child still runs; any result other than the pid
        // means that there is no status yet.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) {
            return false;
        }
        // The number may be reused from now on, so it must not be used for a signal; the
        // destructor tests for this value.
        pid_ = -1;
        // A death by signal is reported the way shells do it: SIGKILL (9) becomes 137 and SIGSEGV
        // (11) becomes 139. A crash therefore cannot pass for the exits 0, 1 and 2 that the tests
        // expect.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    // False once both streams have ended or the deadline passed.
    bool pump(Clock::time_point deadline) {
        // One round of reading: waits until a stream has something or the deadline comes, then
        // takes up to 4096 bytes from each stream that is ready. Both are polled together, since
        // reading one to its end first could leave the child blocked on the other.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The remainder is cut to whole milliseconds, so less than one millisecond counts as over.
        // This also keeps a negative number away from poll(), which would take it as "wait without
        // limit".
        if (left <= 0 || (outClosed_ && errClosed_)) {
            return false;
        }
        // A time-out (0) and an error (-1) are treated alike: the callers stop reading.
        if (::poll(fds, 2, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // Anything reported counts, not POLLIN alone: when the writer is gone poll() can
            // report just POLLHUP, and the read below is what turns that into the end of the
            // stream.
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count <= 0) {
                (i == 0 ? outClosed_ : errClosed_) = true;
                fds[i].fd = -1;
                // The finished pipe is exchanged for /dev/null, so out_ and err_ remain open
                // descriptors that the destructor can close. The two flags, not the descriptors,
                // record that a stream has ended.
                if (i == 0) {
                    ::close(out_);
                    out_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                } else {
                    ::close(err_);
                    err_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                }
                continue;
            }
            (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(count));
        }
        // True also when this round saw nothing but the end of a stream. The next call finds out
        // whether both are finished.
        return true;
    }

    // -1 before the start and again once the child has been reaped.
    pid_t pid_ = -1;
    // Filled by reap() when the child has been waited for, and kept from then on.
    std::optional<int> status_;
    int out_ = -1;
    int err_ = -1;
    // The test's duplicate of the child's standard output, or -1. While it is open, standard
    // output cannot come to its end.
    int writer_ = -1;
    std::optional<int> flagsAfterExit_;
    // Both flags set is the one sign for pump() that there is nothing left to read; the
    // descriptors cannot tell, as they have been replaced by then.
    bool outClosed_ = false;
    bool errClosed_ = false;
    // Received bytes not yet handed out. It may end in the middle of a line.
    std::string stdout_;
    std::string stderr_;
};

// Gives each test a home folder of its own and the helpers to run the program in it. A test
// usually writes a fixture or a fake Codex into home, starts the program through once() for a
// single reading or through Program for a watcher, and compares exit status, JSON and standard
// error. Because HOME points into that folder, files the program keeps under its home do not carry
// over from one test to the next.
class HeadlessEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test processes that run side by side out
        // of each other's folders.
        home = fs::temp_directory_path() /
               ("tallyglass-e2e-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder left by an earlier run that was cut short
        // could have the same name.
        fs::remove_all(home);
        fs::create_directories(home);
    }
    void TearDown() override { fs::remove_all(home); }

    // A small, fixed environment: no session bus, no journal, English texts in UTC.
    std::map<std::string, std::string> environment() const {
        // Program passes on exactly this map, so a display, a runtime folder or a TALLYGLASS_
        // variable set where the tests are started does not reach the child. A test that needs one
        // adds it to its own copy. Fixed language and time zone keep the expected sentences and
        // clock times the same on every machine.
        return {{"HOME", home.string()},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"LANG", "en_US.UTF-8"},
                {"TZ", "UTC"}};
    }

    // Tests unpack this by position as status, result, errors, output; a change in the order of
    // the members would silently swap the two texts.
    struct Outcome {
        int status;
        json result;
        std::string errors;
        std::string output;
    };

    // Runs one reading to its end and parses what it printed. It suits the formats that print JSON
    // (json and waybar); for text output the tests start a Program themselves.
    Outcome once(std::vector<std::string> arguments,
                 std::optional<std::map<std::string, std::string>> env = std::nullopt) {
        // The defaults go in front of the caller's arguments, so a later --format overrides this
        // one: the tests get Waybar output by appending "--format waybar".
        arguments.insert(arguments.begin(), {"--once", "--format", "json"});
        Program program(arguments, env ? *env : environment());
        const int status = program.wait(std::chrono::seconds(60));
        json parsed;
        const auto& output = program.output();
        // Holds both formats to one line with one line break, which is what a reader that works
        // line by line depends on.
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        try {
            // Output that is not JSON is recorded as a failure together with standard error, which
            // usually tells why. The function then returns a null result instead of letting the
            // exception hide that text.
            parsed = json::parse(output);
        } catch (const json::exception& error) {
            ADD_FAILURE() << "not JSON: " << output << "\nstderr: " << program.errors();
        }
        return {status, parsed, program.errors(), output};
    }

    // The notification state is given explicitly, so the result does not depend on the desktop the
    // tests run on.
    std::vector<std::string> fixtureArguments(const fs::path& fixture) {
        return {"--fixture", fixture.string(), "--notification-state", "authorized"};
    }

    fs::path home;
};

// Seconds since 1970 of an RFC 3339 text in UTC, as the program writes them.
long secondsOf(const json& text) {
    // Zeroed first, because strptime sets just the fields named in the format. An example:
    // "1970-01-02T00:00:00Z" gives 86400.
    std::tm parts{};
    const std::string value = text.get<std::string>();
    if (::strptime(value.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts) == nullptr) {
        ADD_FAILURE() << "not RFC 3339: " << value;
        return 0;
    }
    // timegm reads the fields as UTC; mktime would shift them by the time zone of the test
    // process, which is not the TZ given to the child.
    return static_cast<long>(::timegm(&parts));
}

// Pins the complete JSON of one reading: the keys, their order and the values for the demo
// fixture.
TEST_F(HeadlessEndToEnd, OnceOnTheDemoFixturePrintsTheWholeStatusAndExitsZero) {
    const auto demo = fs::path(TALLYGLASS_SOURCE_DIR) / "demo" / "rate-limits.json";
    const auto [status, result, errors, output] = once(fixtureArguments(demo));
    EXPECT_EQ(status, 0) << errors;
    std::vector<std::string> keys;
    // The output is parsed a second time because nlohmann::json sorts its keys, while ordered_json
    // keeps them as printed. With the sorted type a change of the printed order would go
    // unnoticed.
    const auto ordered = nlohmann::ordered_json::parse(output);
    for (const auto& item : ordered.items()) {
        keys.push_back(item.key());
    }
    const std::vector<std::string> expected = {"schemaVersion",
                                               "state",
                                               "refreshing",
                                               "remainingPercent",
                                               "usedPercent",
                                               "windowMinutes",
                                               "weekly",
                                               "resetsAt",
                                               "checkedAt",
                                               "remainingText",
                                               "resetText",
                                               "limitId",
                                               "limitName",
                                               "planType",
                                               "planText",
                                               "limited",
                                               "blocked",
                                               "leadText",
                                               "limits",
                                               "shortWindow",
                                               "credits",
                                               "resetCredits",
                                               "pace",
                                               "stale",
                                               "staleSince",
                                               "lastSuccessfulCheckText",
                                               "lastCheckText",
                                               "sourcePath",
                                               "sourceText",
                                               "notificationState",
                                               "notificationsText",
                                               "version",
                                               "buildNumber",
                                               "buildText",
                                               "lastError",
                                               "menuBar"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(result["state"], "ready");
    EXPECT_EQ(result["refreshing"], false);
    // The text is rounded and the number is not: 37.5 percent used leaves 62.5, shown as 63%.
    EXPECT_EQ(result["remainingText"], "63%");
    EXPECT_EQ(result["remainingPercent"], 62.5);
    EXPECT_EQ(result["usedPercent"], 37.5);
    // Its times are relative to the moment it is read, so it reads right whenever it runs: the
    // week resets in 77 hours, the 5-hour window in 2 hours 14 minutes.
    const auto checked = secondsOf(result["checkedAt"]);
    // The check time is subtracted, so the clock of the machine drops out: 77 hours are 77 × 3600
    // = 277200 seconds, and 2 hours 14 minutes are 134 × 60 = 8040.
    EXPECT_EQ(secondsOf(result["resetsAt"]) - checked, 277200) << result["resetsAt"];
    EXPECT_EQ(secondsOf(result["shortWindow"]["resetsAt"]) - checked, 8040);
    EXPECT_EQ(result["shortWindow"]["remainingPercent"], 82);
    EXPECT_EQ(result["blocked"], nullptr);
    EXPECT_EQ(result["limitId"], "codex");
    EXPECT_EQ(result["planType"], "plus");
    EXPECT_THAT(result["resetText"].get<std::string>(), ::testing::StartsWith("Resets "));
    // 432000 seconds are 5 days of 86400.
    EXPECT_EQ(secondsOf(result["resetCredits"]["expiresAt"]) - checked, 432000);
    EXPECT_EQ(result["resetCredits"]["availableCount"], 2);
    EXPECT_EQ(result["resetCredits"]["countText"], "2 banked resets available");
    EXPECT_EQ(result["sourceText"], "Fixture");
    EXPECT_EQ(result["sourcePath"], nullptr);
    EXPECT_EQ(result["notificationsText"], "Notifications Allowed");
    EXPECT_EQ(result["notificationState"], "authorized");
    EXPECT_EQ(result["lastError"], nullptr);
    EXPECT_EQ(result["menuBar"]["filledCells"], 6);
    EXPECT_EQ(result["menuBar"]["band"], "healthy");
    EXPECT_EQ(result["pace"]["text"], "Pace: not enough readings yet");
    // One reading gives no rate yet, so the number is null while the text says why.
    EXPECT_EQ(result["pace"]["ratePercentPerHour"], nullptr);
    EXPECT_EQ(errors.find("Refresh failed"), std::string::npos);
}

// A reading that fails still prints a complete status, with state "failed", and exits 1. The same
// sentence has to appear in the JSON and in the log line on standard error.
TEST_F(HeadlessEndToEnd, OnceFailuresExitOneWithTheErrorText) {
    const auto directory = home / "a-directory";
    fs::create_directories(directory);
    // The cases cover payloads without a usable result and files that cannot be read. The last
    // parts of the file texts are the system's own error messages, in English because
    // environment() sets the language.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {kFixtures / "other-bucket-only.json", "The main Codex limit bucket was not returned."},
        {kFixtures / "rpc-error.json", "Rate limits are temporarily unavailable."},
        {kFixtures / "id-only.json", "Codex app-server returned no result."},
        {home / "missing.json", "Could not read the fixture file \"" +
                                    (home / "missing.json").string() +
                                    "\": No such file or directory"},
        {directory,
         "Could not read the fixture file \"" + directory.string() + "\": Is a directory"},
    };
    for (const auto& [fixture, text] : cases) {
        const auto [status, result, errors, output] = once(fixtureArguments(fixture));
        EXPECT_EQ(status, 1) << fixture;
        EXPECT_EQ(result["state"], "failed") << fixture;
        EXPECT_EQ(result["lastError"]["text"], text) << fixture;
        // Null instead of an old value: a single run has no earlier reading to fall back on.
        EXPECT_EQ(result["remainingText"], nullptr) << fixture;
        EXPECT_EQ(result["menuBar"]["band"], "failed") << fixture;
        EXPECT_NE(errors.find("LimitMonitor error: Refresh failed: " + text), std::string::npos)
            << errors;
    }
    // This message also holds a position in the file, so an edit to not-json.json can move the
    // expected column.
    const auto [status, result, errors, output] =
        once(fixtureArguments(kFixtures / "not-json.json"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(result["state"], "failed");
    EXPECT_EQ(result["lastError"]["text"],
              "The fixture file \"" + (kFixtures / "not-json.json").string() +
                  "\" is not a rate-limit payload: The data is not valid JSON (line 1, column 55: "
                  "unexpected end of input)");

    // A plan with a 5-hour window alone reads that window: valid data, exit 0.
    const auto shortOnly = once(fixtureArguments(kFixtures / "no-weekly-window.json"));
    EXPECT_EQ(shortOnly.status, 0) << shortOnly.errors;
    // The window has 18 percent used, so 82 is left. "weekly" false and 300 minutes tell the
    // caller that the headline number belongs to the 5-hour window.
    EXPECT_EQ(shortOnly.result["remainingPercent"], 82);
    EXPECT_EQ(shortOnly.result["weekly"], false);
    EXPECT_EQ(shortOnly.result["windowMinutes"], 300);
}

// A configured path that cannot be run has to be reported with its own reason, so that the user
// can correct the setting.
TEST_F(HeadlessEndToEnd, AGivenCodexPathThatCannotRunIsNamedWithTheReason) {
    const auto directory = home / "codex-folder";
    fs::create_directories(directory);
    // Exists and is a regular file, but has no execute permission: the one case that fails on its
    // mode alone.
    const auto plain = home / "codex-not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(home / "codx").string(), "no such file"},
        {directory.string(), "it is a directory"},
        {plain.string(), "it is not executable"},
        {"/dev/null", "it is not a regular file"},
    };
    for (const auto& [path, reason] : cases) {
        // The lead text equals the error text here, without a prefix, since the sentence already
        // says what to correct.
        const std::string text = "Codex was not found at the configured path \"" + path +
                                 "\": " + reason +
                                 ". Correct --codex-path (or TALLYGLASS_CODEX_PATH).";
        const auto [status, result, errors, output] =
            once({"--codex-path", path, "--disable-codex-fallbacks"});
        EXPECT_EQ(status, 1) << path;
        EXPECT_EQ(result["lastError"]["text"], text) << path;
        EXPECT_EQ(result["leadText"], text) << path;
        EXPECT_EQ(result["sourcePath"], nullptr) << path;
        EXPECT_EQ(result["sourceText"], "Not found") << path;
    }
    // "~/" is the home folder, in the text too.
    const auto [status, result, errors, output] =
        once({"--codex-path", "~/codex-folder", "--disable-codex-fallbacks"});
    // The argument was "~/codex-folder", but the message shows the full folder name; the path is
    // expanded before it is checked and reported.
    EXPECT_EQ(result["lastError"]["text"],
              "Codex was not found at the configured path \"" + directory.string() +
                  "\": it is a directory. Correct --codex-path (or TALLYGLASS_CODEX_PATH).");
}

// Follows a reading from the store to the printed rows: no store yet, a fixture that must not be
// stored by default, a store named explicitly, then the filters and formats of the history
// command.
TEST_F(HeadlessEndToEnd, HistoryPrintsWhatOnceStoredAndSaysWhenThereIsNone) {
    // once() is of no use here: this command prints CSV or JSON arrays, or nothing at all on
    // failure. The arguments are taken by value because the command name is put in front of them.
    auto history = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "history");
        Program program(arguments, environment());
        const int status = program.wait(std::chrono::seconds(60));
        return std::tuple{status, program.output(), program.errors()};
    };
    // The default location under HOME, which applies because environment() sets no variable for
    // another state folder.
    const auto file = home / ".local" / "state" / "tallyglass" / "history.sqlite3";
    {
        const auto [status, output, errors] = history({});
        EXPECT_EQ(status, 1);
        EXPECT_EQ(output, "");
        EXPECT_EQ(errors, "tallyglass: No history at " + file.string() + "\n");
        // Asking for the history must not create an empty store, or the next call would find one
        // and report success with no rows.
        EXPECT_FALSE(fs::exists(file));
    }
    // A fixture's readings are kept only in a file named for them; the default one stays absent.
    const auto kDemoFixture = fs::path(TALLYGLASS_SOURCE_DIR) / "demo" / "rate-limits.json";
    EXPECT_EQ(once(fixtureArguments(kDemoFixture)).status, 0);
    EXPECT_FALSE(fs::exists(file));
    auto arguments = fixtureArguments(kDemoFixture);
    // The default path is named explicitly here. That lifts the rule just tested and lets the
    // history calls below find the file without an argument.
    arguments.insert(arguments.end(), {"--history", file.string()});
    EXPECT_EQ(once(arguments).status, 0);
    ASSERT_TRUE(fs::exists(file));

    // Every limit's windows are kept: the demo has a second bucket beside the main one.
    const auto [status, csv, errors] = history({"--format", "csv", "--since", "1h"});
    EXPECT_EQ(status, 0) << errors;
    // Two buckets with two windows each give four rows, sorted by bucket with the short window
    // first. The figures are stored unrounded: 37.5 here, where the status text says 63% left.
    EXPECT_THAT(
        csv, ::testing::MatchesRegex("at,limitId,window,usedPercent,windowMinutes,resetsAt,source\n"
                                     "[-0-9T:Z]+,codex,short,18,300,[-0-9T:Z]+,Fixture: .*\n"
                                     "[-0-9T:Z]+,codex,weekly,37.5,10080,[-0-9T:Z]+,Fixture: .*\n"
                                     "[-0-9T:Z]+,codex_mini,short,4,300,[-0-9T:Z]+,Fixture: .*\n"
                                     "[-0-9T:Z]+,codex_mini,weekly,9,10080,[-0-9T:Z]+,"
                                     "Fixture: .*\n"));
    const auto [otherStatus, other, otherErrors] =
        history({"--format", "json", "--limit-id", "codex_mini"});
    EXPECT_EQ(otherStatus, 0) << otherErrors;
    const auto rows = json::parse(other);
    ASSERT_EQ(rows.size(), 2u) << other;
    EXPECT_EQ(rows[0]["limitId"], "codex_mini");
    EXPECT_EQ(rows[0]["window"], "short");
    EXPECT_EQ(rows[1]["window"], "weekly");
    EXPECT_EQ(rows[1]["usedPercent"], 9);
    // An unknown limit is an empty result, not a failure: exit 0 and an empty array. A missing
    // store, by contrast, exits 1.
    const auto [jsonStatus, none, jsonErrors] = history({"--format", "json", "--limit-id", "x"});
    EXPECT_EQ(jsonStatus, 0) << jsonErrors;
    EXPECT_EQ(none, "[]\n");

    // A plan with a 5-hour window alone is kept as that window, not as a week.
    const auto shortFile = home / "short.sqlite3";
    arguments = fixtureArguments(kFixtures / "no-weekly-window.json");
    arguments.insert(arguments.end(), {"--history", shortFile.string()});
    EXPECT_EQ(once(arguments).status, 0);
    const auto [shortStatus, shortCsv, shortErrors] =
        history({"--history", shortFile.string(), "--format", "csv"});
    EXPECT_EQ(shortStatus, 0) << shortErrors;
    // A single row with 300 minutes: no weekly row may be made up for a plan that has no weekly
    // window.
    EXPECT_THAT(shortCsv, ::testing::MatchesRegex(
                              "at,limitId,window,usedPercent,windowMinutes,resetsAt,source\n"
                              "[-0-9T:Z]+,codex,short,18,300,[-0-9T:Z]+,Fixture: .*\n"));
    const auto [shortJsonStatus, shortJson, shortJsonErrors] =
        history({"--history", shortFile.string(), "--format", "json"});
    EXPECT_EQ(shortJsonStatus, 0) << shortJsonErrors;

    // What the program prints matches the published schema.
    const auto lines = home / "history-lines.tsv";
    // Each record is the command, a name for the case and the JSON, separated by tabs; the printed
    // JSON brings its own line break, as "[]\n" does. The stream is a temporary, so the file is
    // written and closed before the next statement validates it.
    std::ofstream(lines) << "history\ttwo limits\t" << other << "history\tnone\t" << none
                         << "history\tshort window alone\t" << shortJson;
    const auto report = tallyglass::testing::validateAgainstSchema(lines);
    // A machine without the validator passes this step; a validator that finds a mismatch fails it
    // with its report.
    EXPECT_TRUE(report.valid || report.validatorMissing) << report.text;
}

// A normal run writes nothing at all to standard error. The info line appears with -v or with the
// log level in the environment.
TEST_F(HeadlessEndToEnd, QuietByDefaultLouderOnRequestAndIgnoredValuesWarned) {
    const auto demo = fs::path(TALLYGLASS_SOURCE_DIR) / "demo" / "rate-limits.json";
    const std::string info = "LimitMonitor info: Updated weekly remaining 62.500000";
    EXPECT_EQ(once(fixtureArguments(demo)).errors, "");

    auto verbose = fixtureArguments(demo);
    verbose.push_back("-v");
    EXPECT_NE(once(verbose).errors.find(info), std::string::npos);
    auto env = environment();
    env["TALLYGLASS_LOG_LEVEL"] = "info";
    EXPECT_NE(once(fixtureArguments(demo), env).errors.find(info), std::string::npos);

    // Here the options use the joined --name=value form, which has to work like the separate one.
    auto joined = std::vector<std::string>{"--fixture=" + demo.string(), "--poll-interval=4",
                                           "--notification-state=authorized"};
    const auto warned = once(joined);
    EXPECT_EQ(warned.status, 0);
    EXPECT_EQ(warned.result["remainingText"], "63%");
    // A value that is too small does not stop the program: 4 is replaced by the minimum of 5, with
    // a warning, and the reading goes on to exit 0.
    EXPECT_NE(warned.errors.find("AppConfiguration warning: --poll-interval value \"4\" is below "
                                 "the minimum of 5 seconds; using 5"),
              std::string::npos)
        << warned.errors;
    // One line break means that the warning is the only line, so the default level lets warnings
    // through and still holds back the info line.
    EXPECT_EQ(std::count(warned.errors.begin(), warned.errors.end(), '\n'), 1);
}

TEST_F(HeadlessEndToEnd, UsageHelpAndVersion) {
    {
        // Wrong usage exits 2, which keeps it apart from a failed reading (1). Standard output
        // stays empty, so a caller that parses it gets no half answer.
        Program program({"--once", "--format", "yaml"}, environment());
        EXPECT_EQ(program.wait(std::chrono::seconds(10)), 2);
        EXPECT_EQ(program.output(), "");
        EXPECT_NE(program.errors().find("text, json, waybar"), std::string::npos);
    }
    {
        // Without a graphical session the tray cannot start: one line pointing at the headless
        // modes.
        Program program({}, environment());
        EXPECT_EQ(program.wait(std::chrono::seconds(10)), 2);
        EXPECT_NE(program.errors().find("use --once or --watch"), std::string::npos)
            << program.errors();
    }
    {
        Program program({"--help"}, environment());
        EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0);
        // rfind with position 0 can match nowhere but at the start, so a result of 0 means "begins
        // with". The same idiom is used below in this file.
        EXPECT_EQ(program.output().rfind("Usage: tallyglass", 0), 0u);
    }
    {
        Program program({"--version"}, environment());
        EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0);
        // The version number is written out here, so this line has to change together with the
        // program's version.
        EXPECT_EQ(program.output().rfind("v0.1.4 (", 0), 0u) << program.output();
    }
}

void writeFixture(const fs::path& path, double usedPercent) {
    // The temporary file lies in the same folder, hence on the same file system, which lets the
    // rename replace the target in one step. The stream is closed at the end of its statement, so
    // the content is complete before the rename.
    const auto temporary = path.string() + ".new";
    std::ofstream(temporary) << R"({"rateLimitsByLimitId": {"codex": {"limitId": "codex", )"
                                R"("secondary": {"usedPercent": )"
                             << usedPercent
                             << R"(, "windowDurationMins": 10080, "resetsAt": 1799053200}}}})";
    fs::rename(temporary, path);  // never a half-written file for the program to read
}

// The first line after now whose JSON satisfies the test, within the time-out.
std::optional<json> awaitLine(Program& program, std::chrono::milliseconds timeout,
                              const std::function<bool(const json&)>& wanted) {
    // Lines that do not satisfy the test are read and dropped, so later calls do not see them
    // again. The deadline covers all of them together.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto line = program.nextLine(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        // Either the time ran out or the program ended its output; in both cases waiting longer
        // gains nothing.
        if (!line) {
            return std::nullopt;
        }
        auto value = json::parse(*line);
        // The predicate sees every line on the way to the wanted one. The watch test uses that to
        // check the skipped lines as well.
        if (wanted(value)) {
            return value;
        }
    }
    return std::nullopt;
}

// Covers the whole life of a watcher: first line, first reading, a reading after the file has
// changed, and an orderly end on SIGTERM.
TEST_F(HeadlessEndToEnd, WatchPrintsEachChangeOfTheRewrittenFixtureAndQuitsOnSigterm) {
    const auto fixture = home / "limits.json";
    writeFixture(fixture, 37.5);
    auto arguments = fixtureArguments(fixture);
    arguments.insert(arguments.end(), {"--watch", "--format", "json", "--poll-interval", "5"});
    Program program(arguments, environment());

    // Makes a test for a finished reading with the given percentage. The state and the flag are
    // included so that an old figure shown during a refresh does not count.
    auto remainingIs = [](double percent) {
        return [percent](const json& value) {
            return value["state"] == "ready" && !value["refreshing"].get<bool>() &&
                   value["remainingPercent"] == percent;
        };
    };
    // The first refresh as it starts, then only settled states: never a refreshing one.
    const auto first = program.nextLine(std::chrono::seconds(10));
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first)["state"], "loading");
    EXPECT_EQ(json::parse(*first)["refreshing"], true);
    // Wraps another test and adds an expectation of its own. awaitLine() calls it for each line,
    // so a refreshing line in between fails the test even though awaitLine() would skip it.
    auto settled = [](const auto& wanted) {
        return [wanted](const json& value) {
            EXPECT_EQ(value["refreshing"], false) << value.dump();
            return wanted(value);
        };
    };
    ASSERT_TRUE(awaitLine(program, std::chrono::seconds(10), settled(remainingIs(62.5))))
        << program.errors();

    const auto rewritten = Clock::now();
    writeFixture(fixture, 80);
    ASSERT_TRUE(awaitLine(program, std::chrono::seconds(10), settled(remainingIs(20))))
        << program.errors();
    // The poll interval is 5 seconds, so a change is seen after 5 seconds at most; 2 more are
    // allowed for the reading itself. The clock was read before the file was written, so the
    // measure errs on the long side.
    EXPECT_LE(Clock::now() - rewritten, std::chrono::seconds(7));

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0) << program.errors();
}

// SIGTERM ends a watcher through its quit: the store's journal goes into the file first, so a
// copy of the file alone holds the readings.
TEST_F(HeadlessEndToEnd, AWatchEndedBySigtermLeavesItsReadingsInTheStoresFile) {
    const auto demo = fs::path(TALLYGLASS_SOURCE_DIR) / "demo" / "rate-limits.json";
    // The folder "state" does not exist yet; the program has to create it along with the store.
    const auto file = home / "state" / "history.sqlite3";
    auto arguments = fixtureArguments(demo);
    arguments.insert(arguments.end(), {"--watch", "--format", "json", "--history", file.string()});
    Program program(arguments, environment());
    ASSERT_TRUE(awaitLine(program, std::chrono::seconds(10), [](const json& value) {
        return value["refreshing"] == false && value["state"] == "ready";
    })) << program.errors();
    program.signal(SIGTERM);
    // The copy must wait for the exit, since the readings may sit in the journal beside the store
    // until the quit has moved them into the file.
    EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0) << program.errors();

    // The copy goes into a folder of its own, so no journal lies next to it. What the history
    // command finds there must come from the one file.
    const auto copy = home / "copy" / "history.sqlite3";
    fs::create_directories(copy.parent_path());
    fs::copy_file(file, copy);
    Program history({"history", "--history", copy.string(), "--format", "csv"}, environment());
    EXPECT_EQ(history.wait(std::chrono::seconds(30)), 0) << history.errors();
    EXPECT_THAT(history.output(), ::testing::HasSubstr(",codex,weekly,37.5,10080,"))
        << history.errors();
}

TEST_F(HeadlessEndToEnd, WatchInWaybarFormatPrintsOnlyWhenTheOutputChanges) {
    const auto fixture = home / "limits.json";
    writeFixture(fixture, 85);
    auto arguments = fixtureArguments(fixture);
    // The 6.5 seconds of silence expected at the end have to span one full poll, so this interval
    // and that time-out belong together.
    arguments.insert(arguments.end(), {"--watch", "--format", "waybar", "--poll-interval", "5"});
    Program program(arguments, environment());

    auto waiting = program.nextLine(std::chrono::seconds(10));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(json::parse(*waiting)["text"], "--");
    const auto ready = program.nextLine(std::chrono::seconds(10));
    ASSERT_TRUE(ready);
    const auto value = json::parse(*ready);
    // 85 percent used leaves 15, which falls into the "caution" band; class and alt name the same
    // band.
    EXPECT_EQ(value["text"], "15%");
    EXPECT_EQ(value["class"], json::array({"caution"}));
    EXPECT_EQ(value["alt"], "caution");
    EXPECT_EQ(value["percentage"], 15);
    // One more poll reads the same figures: nothing is printed for it.
    EXPECT_EQ(program.nextLine(std::chrono::milliseconds(6500)), std::nullopt);

    program.signal(SIGINT);
    EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0);
}

// The fake app-server runs through a symlink named codex next to its script.
fs::path fakeCodex(const fs::path& directory, const std::string& script) {
    // The program finds its Codex by this path, and processesRunning() counts children by it. A
    // folder can hold one such link, as creating a second of the same name throws, so tests with
    // several fakes make a folder for each.
    const auto link = directory / "codex";
    fs::create_symlink(kFakeAppServer, link);
    // Without a script file the server keeps to its built-in behaviour, which yields the 62.5
    // percent reading the tests below expect. A script is found by name: "codex" reads
    // "codex.script".
    if (!script.empty()) {
        std::ofstream(link.string() + ".script") << script;
    }
    return link;
}

TEST_F(HeadlessEndToEnd, OnceReadsLiveLimitsFromTheAppServer) {
    const auto codex = fakeCodex(home, "");
    const auto [status, result, errors, output] =
        once({"--codex-path", codex.string(), "--disable-codex-fallbacks", "--notification-state",
              "denied"});
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(result["state"], "ready");
    EXPECT_EQ(result["remainingPercent"], 62.5);
    EXPECT_EQ(result["sourcePath"], codex.string());
    // The path is given in full for programs, and shortened with "~" for people.
    EXPECT_EQ(result["sourceText"], "~/codex");
    EXPECT_EQ(result["notificationsText"], "Notifications Denied");
    EXPECT_EQ(result["resetCredits"]["countText"], "1 banked reset available");
}

TEST_F(HeadlessEndToEnd, OnceReportsAnAppServerErrorWithItsText) {
    // The script is a dialogue in order: answer the first request, then fail the second with an
    // error. The error's text reaches the user behind a fixed prefix; its number does not.
    const auto codex = fakeCodex(home,
                                 "expect initialize\nreply {}\nexpect account/rateLimits/read\n"
                                 "reply-error -32603 quota service unavailable\n");
    const auto [status, result, errors, output] =
        once({"--codex-path", codex.string(), "--disable-codex-fallbacks"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(result["state"], "failed");
    EXPECT_EQ(result["lastError"]["text"],
              "Codex app-server did not return live limits: quota service unavailable");
    EXPECT_NE(errors.find("Codex app-server read failed: quota service unavailable"),
              std::string::npos)
        << errors;
}

// A line of 200,000 '[' ran the parser's stack out (SIGSEGV) in both sources.
TEST_F(HeadlessEndToEnd, OnceFailsClearlyOnNestingPastTheBound) {
    const auto fixture = home / "deep.json";
    std::ofstream(fixture) << std::string(200000, '[') << '\n';
    const auto fromFixture = once(fixtureArguments(fixture));
    EXPECT_EQ(fromFixture.status, 1) << fromFixture.errors;
    // 256 levels are allowed, so the 257th bracket is the first one too many, and its column is
    // what the message names. The remaining brackets are not needed to reject the line.
    EXPECT_EQ(fromFixture.result["lastError"]["text"],
              "The fixture file \"" + fixture.string() +
                  "\" is not a rate-limit payload: The data is not valid JSON (line 1, column 257: "
                  "nested deeper than 256 levels)");

    // The same bound on the other way in: here the line comes from the app-server's output instead
    // of a file, and the message names that source.
    const auto codex = fakeCodex(home,
                                 "expect initialize\nreply {}\nexpect account/rateLimits/read\n"
                                 "send-repeat 200000 [\n");
    const auto fromAppServer = once({"--codex-path", codex.string(), "--disable-codex-fallbacks"});
    EXPECT_EQ(fromAppServer.status, 1) << fromAppServer.errors;
    EXPECT_EQ(fromAppServer.result["lastError"]["text"],
              "Codex app-server did not return live limits: Codex app-server sent a line that is "
              "not JSON (column 257: nested deeper than 256 levels).");
}

// Processes whose first argument is the path, from /proc.
int processesRunning(const fs::path& executable) {
    int count = 0;
    // A process can end between the listing and the opening of its file; then the open or the read
    // fails and it is simply not counted.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // The arguments in cmdline are separated by null characters, so reading up to the first
        // one gives argv[0]. A zombie has an empty cmdline and is not counted. The path lies in
        // the test's own home folder, so the children of other tests do not match.
        std::ifstream file(entry.path() / "cmdline");
        std::string first;
        if (file && std::getline(file, first, '\0') && first == executable.string()) {
            ++count;
        }
    }
    return count;
}

TEST_F(HeadlessEndToEnd, WatchAppliesAPushedUpdateAndStopsTheChildOnQuit) {
    const auto codex =
        fakeCodex(home,
                  "expect initialize\nreply {}\nexpect account/rateLimits/read\n"
                  "reply $ENVELOPE\nsleep 300\n"
                  R"(send {"method":"account/rateLimits/updated","params":{"rateLimitsByLimitId":)"
                  R"({"codex":{"limitId":"codex","secondary":{"usedPercent":90,)"
                  R"("windowDurationMins":10080,"resetsAt":1767830400}}}}})"
                  "\nhang\n");
    // --keep-codex-running matters here: by default the child is ended after its reading, and it
    // could then not push anything.
    Program program(
        {"--codex-path", codex.string(), "--disable-codex-fallbacks", "--keep-codex-running",
         "--notification-state", "authorized", "--watch", "--format", "json"},
        environment());
    const auto pushed = awaitLine(program, std::chrono::seconds(15), [](const json& value) {
        // 90 percent used in the pushed message leaves 10, a figure that the first reading (62.5)
        // cannot produce.
        return value["state"] == "ready" && value["remainingPercent"] == 10;
    });
    ASSERT_TRUE(pushed) << program.errors();
    // The push kept the credits of the read.
    EXPECT_EQ((*pushed)["resetCredits"]["countText"], "1 banked reset available");
    EXPECT_EQ(processesRunning(codex), 1);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0) << program.errors();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // The count is repeated for up to 5 seconds, because the child may take a moment longer than
    // the program to disappear.
    while (processesRunning(codex) > 0 && Clock::now() < deadline) {
        ::usleep(50'000);
    }
    EXPECT_EQ(processesRunning(codex), 0);
}

TEST_F(HeadlessEndToEnd, WatchPrintsOneLinePerReadAndPushAndNothingInBetween) {
    const auto codex =
        fakeCodex(home,
                  "expect initialize\nreply {}\nexpect account/rateLimits/read\n"
                  "reply $ENVELOPE\nsleep 300\n"
                  R"(send {"method":"account/rateLimits/updated","params":{"rateLimitsByLimitId":)"
                  R"({"codex":{"limitId":"codex","secondary":{"usedPercent":90,)"
                  R"("windowDurationMins":10080,"resetsAt":1767830400}}}}})"
                  "\nsleep 300\n"
                  R"(send {"method":"account/rateLimits/updated","params":{}})"
                  "\nhang\n");
    Program program(
        {"--codex-path", codex.string(), "--disable-codex-fallbacks", "--keep-codex-running",
         "--notification-state", "authorized", "--watch", "--format", "json"},
        environment());
    std::vector<json> lines;
    // Exactly four lines are due: the loading state, the reading, the first push and the second
    // push. An extra line in between would shift the later checks and fail them.
    while (lines.size() < 4) {
        auto line = program.nextLine(std::chrono::seconds(15));
        ASSERT_TRUE(line) << program.errors();
        lines.push_back(json::parse(*line));
    }
    EXPECT_EQ(lines[0]["state"], "loading");
    EXPECT_EQ(lines[0]["refreshing"], true);
    EXPECT_EQ(lines[1]["remainingPercent"], 62.5);
    EXPECT_EQ(lines[1]["refreshing"], false);
    EXPECT_EQ(lines[1]["lastError"], nullptr);
    EXPECT_EQ(lines[2]["remainingPercent"], 10);
    EXPECT_EQ(lines[3]["remainingPercent"], 10);
    // The second push is empty. It leaves the last good figure in place and adds the error beside
    // it, instead of turning the state into a failure that loses the reading.
    EXPECT_EQ(lines[3]["lastError"]["text"], "The main Codex limit bucket was not returned.");
    EXPECT_EQ(program.nextLine(std::chrono::milliseconds(700)), std::nullopt);

    program.signal(SIGINT);
    EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0) << program.errors();
}

// Without --keep-codex-running the child has no reason to stay between two polls, so it must be
// gone shortly after the reading.
TEST_F(HeadlessEndToEnd, WatchAtTheDefaultIntervalEndsTheChildAfterEachRead) {
    const auto codex = fakeCodex(home, "");
    Program program({"--codex-path", codex.string(), "--disable-codex-fallbacks",
                     "--notification-state", "authorized", "--watch", "--format", "json"},
                    environment());
    ASSERT_TRUE(program.nextLine(std::chrono::seconds(10)));
    const auto ready = program.nextLine(std::chrono::seconds(10));
    ASSERT_TRUE(ready) << program.errors();
    EXPECT_EQ(json::parse(*ready)["remainingPercent"], 62.5);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (processesRunning(codex) > 0 && Clock::now() < deadline) {
        ::usleep(20'000);
    }
    EXPECT_EQ(processesRunning(codex), 0);
    // The reading stays; nothing more is printed for the stopped child.
    EXPECT_EQ(program.nextLine(std::chrono::milliseconds(500)), std::nullopt);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0) << program.errors();
    // The program ended the child on purpose, and this must not be logged as an error. The search
    // is for the plain word, so a change in wording does not slip past.
    EXPECT_EQ(program.errors().find("error"), std::string::npos) << program.errors();
}

// Whether the process runs, or has gone (a zombie has gone too), within the time-out.
bool endsWithin(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The process is looked at before the clock, so there is at least one look even with a
    // time-out of zero. A file that cannot be opened means that the process is gone.
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        // The line has the form "123 (name) S ...". The name may itself contain a parenthesis, so
        // the search runs from the right; what follows the last ")" begins with a space and the
        // state letter, and " Z" marks a zombie.
        if (!stat || !std::getline(stat, text) ||
            text.substr(text.rfind(')') + 1).starts_with(" Z")) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        ::usleep(20'000);
    }
}

// A Codex that starts two processes which leave its process group and session (setsid) and
// hold its standard output open: one stays its child, the other is orphaned at once. Neither
// outlives the program, whether it reads once, or watches and is told to stop.
TEST_F(HeadlessEndToEnd, WhatCodexStartsOutsideItsGroupEndsWithTheProgram) {
    // Both modes are tested because they end differently: --once by itself after the reading,
    // --watch on the signal.
    for (const char* mode : {"--once", "--watch"}) {
        SCOPED_TRACE(mode);
        const auto directory = home / (std::string(mode).substr(2));
        fs::create_directories(directory);
        // The script starts two shells that write their own pid and then become "sleep 300"
        // through exec, which keeps that pid. The second is started from a subshell that exits at
        // once, which orphans it. The script waits until both pid files have content and then
        // turns into the fake server, under the name of this path.
        const auto codex = directory / "codex";
        // Its mode lives in the script: the program hands Codex a filtered environment.
        std::ofstream(codex) << "#!/bin/bash\n"
                             << "/usr/bin/setsid /bin/sh -c 'echo $$ > " << directory.string()
                             << "/child.pid; exec /bin/sleep 300' &\n"
                             << "( /usr/bin/setsid /bin/sh -c 'echo $$ > " << directory.string()
                             << "/orphan.pid; exec /bin/sleep 300' & )\n"
                             << "while [ ! -s " << directory.string() << "/child.pid ] || [ ! -s "
                             << directory.string() << "/orphan.pid ]; do sleep 0.05; done\n"
                             << "exec -a " << codex.string() << " " << kFakeAppServer
                             << " \"$@\"\n";
        // The stream above was closed at the end of its statement. That is needed before the file
        // can be run, since the system refuses to execute a file that is still open for writing.
        fs::permissions(codex, fs::perms::owner_all);
        Program program({"--codex-path", codex.string(), "--disable-codex-fallbacks",
                         "--notification-state", "authorized", mode, "--format", "json"},
                        environment());
        if (std::string(mode) == "--watch") {
            ASSERT_TRUE(awaitLine(program, std::chrono::seconds(10), [](const json& value) {
                return value["state"] == "ready";
            })) << program.errors();
            program.signal(SIGTERM);
        }
        EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0) << program.errors();
        for (const char* name : {"child.pid", "orphan.pid"}) {
            pid_t pid = 0;
            std::ifstream(directory / name) >> pid;
            // Also guards the kill below: a pid of 0 would address the test's own process group.
            ASSERT_GT(pid, 0) << name;
            EXPECT_TRUE(endsWithin(pid, std::chrono::seconds(3))) << name;
            ::kill(pid, SIGKILL);  // what a failure left behind
        }
    }
}

// A status bar that is busy for a while lets the pipe fill: the watcher then waits for room,
// and leaves standard output as blocking as it found it, for the next program on the pipe.
TEST_F(HeadlessEndToEnd, WatchWaitsForAReaderThatPausesAndLeavesTheOutputBlocking) {
    const auto fixture = home / "limits.json";
    writeFixture(fixture, 37.5);
    auto arguments = fixtureArguments(fixture);
    arguments.insert(arguments.end(), {"--watch", "--format", "json"});
    // The small pipe makes the output block after a few lines; with the usual capacity the
    // readings of this test might fit without the watcher ever having to wait.
    Program program(arguments, environment(), Program::NarrowOutput{});
    ASSERT_TRUE(awaitLine(program, std::chrono::seconds(10), [](const json& value) {
        return value["state"] == "ready";
    })) << program.errors();

    // Readings every 300 ms for 4.5 s (each prints: its check time moves), none of them read.
    for (int i = 0; i < 15; ++i) {
        // Used values run from 40 to 54, so the last reading leaves 46 percent. Finding it proves
        // that the watcher got over the blockage and still printed the latest state.
        writeFixture(fixture, 40 + i);
        // SIGUSR1 asks for a reading at once; waiting for the poll would take far longer than 300
        // ms.
        program.signal(SIGUSR1);
        ::usleep(300'000);
    }
    ASSERT_TRUE(awaitLine(program, std::chrono::seconds(10), [](const json& value) {
        return value["remainingPercent"] == 46;
    })) << program.errors();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0) << program.errors();
    EXPECT_EQ(program.errors(), "");
    ASSERT_TRUE(program.flagsAfterExit());
    // Standard output shares its flags with every other holder of the pipe, so a non-blocking flag
    // left behind would make the next program's writes fail when the pipe is full.
    EXPECT_EQ(*program.flagsAfterExit() & O_NONBLOCK, 0);
}

TEST_F(HeadlessEndToEnd, WatchEndsWhenItsReaderGoesAwayAndStopsTheChild) {
    const auto codex = fakeCodex(home, "");
    Program program(
        {"--codex-path", codex.string(), "--disable-codex-fallbacks", "--keep-codex-running",
         "--notification-state", "authorized", "--watch", "--format", "waybar"},
        environment());
    // Two lines are taken, the loading state and the reading, so the child has answered and is
    // known to be there before the reader goes away.
    ASSERT_TRUE(program.nextLine(std::chrono::seconds(10)));
    ASSERT_TRUE(program.nextLine(std::chrono::seconds(10))) << program.errors();
    EXPECT_EQ(processesRunning(codex), 1);

    // Nothing changes for five minutes: only the hang-up on standard output can end it.
    program.closeOutput();
    // Losing the reader is no orderly quit: exit 1 and one sentence, whereas a signal gives 0.
    EXPECT_EQ(program.wait(std::chrono::seconds(5)), 1);
    EXPECT_EQ(program.errors(), "tallyglass: standard output was closed by its reader\n");
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (processesRunning(codex) > 0 && Clock::now() < deadline) {
        ::usleep(20'000);
    }
    EXPECT_EQ(processesRunning(codex), 0);
}

TEST_F(HeadlessEndToEnd, AWriteErrorIsOneLineOnStandardErrorAndExitsOne) {
    const auto demo = fs::path(TALLYGLASS_SOURCE_DIR) / "demo" / "rate-limits.json";
    for (const char* mode : {"--once", "--watch"}) {
        auto arguments = fixtureArguments(demo);
        arguments.push_back(mode);
        // Every write to /dev/full fails with "no space left", which tests the error path without
        // filling a disk. The path goes into the optional file parameter of the first constructor.
        Program program(arguments, environment(), "/dev/full");
        // The watcher has to give up too. Without its output it has no purpose, and it would
        // otherwise run until the time-out.
        EXPECT_EQ(program.wait(std::chrono::seconds(10)), 1) << mode;
        EXPECT_EQ(program.errors(),
                  "tallyglass: writing the status to standard output failed: No space left on "
                  "device\n")
            << mode;
    }
}

TEST_F(HeadlessEndToEnd, OutsideTextsAreOneEscapedLineForWaybarAndOneLineInJson) {
    // The error text carries markup, line breaks and a tab. In the script these are written as
    // backslash sequences, because a script line cannot contain a real line break.
    const auto codex = fakeCodex(home,
                                 "expect initialize\nreply {}\nexpect account/rateLimits/read\n"
                                 "reply-error -32603 <html>\\n  <b>502</b>\\tBad & Gateway"
                                 "\\n</html>\n");
    const std::vector<std::string> live = {"--codex-path", codex.string(),
                                           "--disable-codex-fallbacks"};
    auto waybar = live;
    waybar.insert(waybar.end(), {"--format", "waybar"});
    const auto bar = once(waybar);
    EXPECT_EQ(bar.status, 1);
    const std::string tooltip = bar.result["tooltip"];
    // The failure leads; a text that rewords nothing keeps the prefix that says what failed.
    EXPECT_EQ(tooltip.rfind("Codex app-server did not return live limits: &lt;html&gt; "
                            "&lt;b&gt;502&lt;/b&gt; Bad &amp; Gateway &lt;/html&gt;\n",
                            0),
              0u)
        << tooltip;
    // Waybar reads tooltips as markup, so a single unescaped "<" from an outside text could spoil
    // the whole tooltip.
    EXPECT_EQ(tooltip.find('<'), std::string::npos);

    // Cleaned as it entered: no line breaks or tabs, the markup itself kept.
    const auto whole = once(live);
    EXPECT_EQ(whole.result["lastError"]["text"],
              "Codex app-server did not return live limits: <html> <b>502</b> Bad & Gateway "
              "</html>");

    // Text output: one line, cut to 300 characters.
    fs::create_directories(home / "long");
    // This fake has a folder of its own because home already holds a link named codex. Its text is
    // well over the limit, with 400 letters after the first words.
    const auto longCodex = fakeCodex(home / "long",
                                     "expect initialize\nreply {}\nexpect account/rateLimits/read\n"
                                     "reply-error -32603 first\\r\\nsecond " +
                                         std::string(400, 'x') + "\n");
    Program text({"--once", "--codex-path", longCodex.string(), "--disable-codex-fallbacks"},
                 environment());
    EXPECT_EQ(text.wait(std::chrono::seconds(30)), 1);
    const auto& output = text.output();
    ASSERT_GE(output.size(), 2u);
    const auto firstLine = output.substr(0, output.find('\n') + 1);
    const std::string prefix = "Codex app-server did not return live limits: first second ";
    // 299 characters and the ellipsis make 300. The prefix has 58 characters, so 241 of the 400
    // letters remain. It is plain ASCII, so its size in bytes equals its number of characters.
    EXPECT_EQ(firstLine, prefix + std::string(299 - prefix.size(), 'x') + "\u2026\n");
}

// Whether the process runs (a zombie waiting for its reaper does not).
bool processRuns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    // In "123 (name) S ..." the state letter stands two places after the last ")". The length is
    // checked first, so a shortened line counts as not running instead of being read past its end.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// --watch on a child that ignores SIGTERM and hangs after its reading, with a child of its own
// (as the npm wrapper has), once the reading is shown.
struct HangingChild {
    fs::path codex;
    // Stays 0 until watchAHangingChild() has read the number from the pid file.
    pid_t grandchild = 0;
};

// Returns the running watcher once it has shown its reading, or null after recording a failure;
// the caller has to assert on it. The paths and the pid go out through started.
std::unique_ptr<Program> watchAHangingChild(const fs::path& home,
                                            const std::map<std::string, std::string>& environment,
                                            HangingChild& started) {
    const auto pidFile = home / "grandchild.pid";
    // The grandchild is started before the handshake, so its pid file has been written by the time
    // the reading arrives. The order of these script lines is what makes the read further down
    // reliable.
    started.codex = fakeCodex(home, "ignore-sigterm\ngrandchild " + pidFile.string() +
                                        "\nexpect initialize\nreply {}\n"
                                        "expect account/rateLimits/read\nreply $ENVELOPE\nhang\n");
    auto program = std::make_unique<Program>(
        std::vector<std::string>{"--codex-path", started.codex.string(),
                                 "--disable-codex-fallbacks", "--keep-codex-running",
                                 "--notification-state", "authorized", "--watch", "--format",
                                 "json"},
        environment);
    if (!awaitLine(*program, std::chrono::seconds(15),
                   [](const json& value) { return value["state"] == "ready"; })) {
        ADD_FAILURE() << "no reading: " << program->errors();
        return nullptr;
    }
    std::ifstream pidText(pidFile);
    if (!(pidText >> started.grandchild)) {
        ADD_FAILURE() << "no grandchild";
        return nullptr;
    }
    return program;
}

TEST_F(HeadlessEndToEnd, TheProgramEndsOnlyAfterTheChildAndWhatItStartedHaveEnded) {
    // SIGHUP (the terminal gone) ends it as SIGTERM does.
    for (const int signal : {SIGTERM, SIGHUP}) {
        // A folder for each signal, named after its number, since both rounds need their own link,
        // script and pid file.
        const auto folder = home / std::to_string(signal);
        fs::create_directories(folder);
        HangingChild started;
        auto program = watchAHangingChild(folder, environment(), started);
        ASSERT_TRUE(program);

        const auto signalled = Clock::now();
        program->signal(signal);
        EXPECT_EQ(program->wait(std::chrono::seconds(10)), 0) << program->errors();
        // The child ignores SIGTERM, so the program has to wait before it resorts to something
        // stronger. An exit in less than 2 seconds would mean that it had not given the child its
        // time.
        EXPECT_GE(Clock::now() - signalled, std::chrono::seconds(2));
        // Checked once and without a waiting loop: the program's exit is itself the promise that
        // the child and the grandchild are gone.
        EXPECT_EQ(processesRunning(started.codex), 0);
        EXPECT_FALSE(processRuns(started.grandchild));
        EXPECT_EQ(program->errors().find("CodexAppServerClient error"), std::string::npos)
            << "a child we stopped is no error: " << program->errors();
    }

    // --once waits for the end of what it started too, and does not report it as an error.
    const auto onceCodex = home / "once";
    fs::create_directories(onceCodex);
    const auto oncePidFile = home / "once-grandchild.pid";
    // This child answers normally but has a process of its own running beside it, which would
    // outlive a single run that looked after its direct child alone.
    const auto child = fakeCodex(onceCodex, "grandchild " + oncePidFile.string() + "\nserve\n");
    const auto [status, result, errors, output] =
        once({"--codex-path", child.string(), "--disable-codex-fallbacks"});
    EXPECT_EQ(status, 0) << errors;
    std::ifstream oncePidText(oncePidFile);
    pid_t onceGrandchild = 0;
    ASSERT_TRUE(oncePidText >> onceGrandchild);
    EXPECT_EQ(processesRunning(child), 0);
    EXPECT_FALSE(processRuns(onceGrandchild));
    EXPECT_EQ(errors.find("CodexAppServerClient error"), std::string::npos) << errors;
}

TEST_F(HeadlessEndToEnd, AFixtureThatIsNoRegularFileFailsTheReadInBothModes) {
    // Opening a FIFO without a writer blocks; /dev/zero never ends.
    const auto fifo = home / "fifo";
    // No one writes to this FIFO, so a plain open for reading would hang. once() would then end
    // with -1 after its 60 seconds instead of 1.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
        const std::string text =
            "Could not read the fixture file \"" + path.string() + "\": Not a regular file";
        const auto [status, result, errors, output] = once(fixtureArguments(path));
        EXPECT_EQ(status, 1) << errors;
        EXPECT_EQ(result["lastError"]["text"], text) << errors;

        auto arguments = fixtureArguments(path);
        arguments.insert(arguments.end(), {"--watch", "--format", "json"});
        Program program(arguments, environment());
        // A watcher does not end because a reading fails. It prints the failed state and goes on,
        // so it takes the signal below to stop it, with exit 0.
        EXPECT_TRUE(awaitLine(program, std::chrono::seconds(10), [&](const json& value) {
            // The null check comes first because the first line, the loading state, may have no
            // error object to look into.
            return value["state"] == "failed" && value["lastError"].is_object() &&
                   value["lastError"]["text"] == text;
        })) << program.errors();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0) << program.errors();
    }
}

TEST_F(HeadlessEndToEnd, ASlowLoginShellDoesNotHoldUpTheSignal) {
    // The login-shell lookup of codex takes far longer than anyone waits for a SIGTERM.
    const auto pidFile = home / "shell.pid";
    // A login bash reads this file from the test's home folder. It notes its pid and then sleeps
    // for 30 seconds, longer than any wait in this test.
    std::ofstream(home / ".bash_profile") << "echo $$ > " << pidFile.string() << "\nsleep 30\n";
    // No --codex-path is given, which is what makes the program look for codex through the shell.
    Program program({"--watch", "--format", "json", "--notification-state", "authorized"},
                    environment());
    ASSERT_TRUE(program.nextLine(std::chrono::seconds(10))) << program.errors();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The pid file is the sign that the shell is running, so the signal is certain to arrive in
    // the middle of the lookup and not before it.
    while (!fs::exists(pidFile) && Clock::now() < deadline) {
        ::usleep(20'000);
    }
    ASSERT_TRUE(fs::exists(pidFile)) << program.errors();

    const auto signalled = Clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0) << program.errors();
    // Far below the 30 seconds of the shell: the program must break off the lookup and not sit it
    // out.
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(2));
    std::ifstream pidText(pidFile);
    pid_t shell = 0;
    ASSERT_TRUE(pidText >> shell);
    // The shell is ended with the program, so no process with a long sleep is left behind.
    EXPECT_FALSE(processRuns(shell));
}

TEST_F(HeadlessEndToEnd, RefreshOnRequestReachesEveryWatcherOfTheUserThroughItsPidFile) {
    const auto runtime = home / "run";
    fs::create_directories(runtime);
    // Readable by the owner alone, as a runtime folder is expected to be.
    fs::permissions(runtime, fs::perms::owner_all);
    auto env = environment();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    const auto fixture = home / "limits.json";
    // The file is written in place. That is good enough here because the watcher reads it when it
    // starts and when it is asked to, and the next poll is an hour away.
    const auto writeUsed =
        [&](int used) {
            std::ofstream(fixture)
                << R"({"rateLimitsByLimitId":{"codex":{"limitId":"codex",)"
                << R"("secondary":{"usedPercent":)" << used
                << R"(,"windowDurationMins":10080,"resetsAt":{"secondsFromNow":86400}}}}})";
        };
    const auto refresh = [&] {
        // Returns the status and both outputs as one text, so a single comparison also shows that
        // nothing else was printed on either stream.
        Program program({"--refresh"}, env);
        const int status = program.wait(std::chrono::seconds(20));
        return std::pair(status, program.output() + program.errors());
    };
    EXPECT_EQ(refresh(),
              std::pair(1, std::string("tallyglass: no running Tallyglass to refresh\n")));

    writeUsed(10);
    // With 3600 seconds between polls, each line after the first reading has to come from a
    // request and not from the timer.
    Program watcher({"--watch", "--format", "json", "--fixture", fixture.string(),
                     "--notification-state", "authorized", "--poll-interval", "3600"},
                    env);
    const auto loading = watcher.nextLine(std::chrono::seconds(10));
    ASSERT_TRUE(loading) << watcher.errors();
    EXPECT_EQ(json::parse(*loading)["state"], "loading");
    const auto first = watcher.nextLine(std::chrono::seconds(10));
    ASSERT_TRUE(first) << watcher.errors();
    EXPECT_EQ(json::parse(*first)["remainingPercent"], 90);
    // Saved now, because the pid is still needed for the file name and content after wait() has
    // reset it in the Program.
    const pid_t watcherPid = watcher.pid();
    const auto pidFile = runtime / "tallyglass" / ("watch-" + std::to_string(watcherPid) + ".pid");
    EXPECT_TRUE(fs::exists(pidFile));

    writeUsed(50);
    // The count in the message is the number of watchers reached; the reading that follows shows
    // that the request had its effect.
    EXPECT_EQ(refresh(), std::pair(0, std::string("Asked 1 running Tallyglass to refresh\n")));
    const auto requested = watcher.nextLine(std::chrono::seconds(10));
    ASSERT_TRUE(requested) << watcher.errors();
    EXPECT_EQ(json::parse(*requested)["remainingPercent"], 50);

    writeUsed(70);
    // The direct way, without the pid file: the same signal makes the watcher read again.
    watcher.signal(SIGUSR1);
    const auto signalled = watcher.nextLine(std::chrono::seconds(10));
    ASSERT_TRUE(signalled) << watcher.errors();
    EXPECT_EQ(json::parse(*signalled)["remainingPercent"], 30);

    watcher.signal(SIGTERM);
    EXPECT_EQ(watcher.wait(std::chrono::seconds(20)), 0) << watcher.errors();
    EXPECT_FALSE(fs::exists(pidFile));
    // What a killed watcher leaves behind is cleared by the next request.
    std::ofstream(pidFile) << watcherPid << " 1\n";
    fs::permissions(pidFile, fs::perms::owner_read | fs::perms::owner_write);
    // The file names a process that no longer runs, so there is nobody to refresh: status 1 as at
    // the start, and the left-over file is removed.
    EXPECT_EQ(refresh().first, 1);
    EXPECT_FALSE(fs::exists(pidFile));
}

TEST_F(HeadlessEndToEnd, TheShortWindowInThePeersShapes) {
    // Resets far ahead: a window whose reset has passed no longer blocks.
    const std::string week =
        R"({"usedPercent":37.5,"windowDurationMins":10080,"resetsAt":4102704000})";
    // Builds a complete answer on one line, as the script's reply needs it. The arguments are
    // pieces of JSON and go in as they are, so a null is the bare word and a text must bring its
    // own quotation marks.
    auto bucket = [](const std::string& primary, const std::string& secondary,
                     const std::string& reached) {
        return R"({"rateLimits":null,"rateLimitsByLimitId":{"codex":{"limitId":"codex",)"
               R"("limitName":null,"primary":)" +
               primary + R"(,"secondary":)" + secondary +
               R"(,"credits":null,"planType":"plus","rateLimitReachedType":)" + reached +
               R"(}},"rateLimitResetCredits":null})";
    };
    struct Row {
        std::string name;
        std::string payload;
        json shortWindow;
        bool limited;
        json waybarClass;
    };
    // The rows show that a window is recognised by its length and not by its place: a weekly
    // window in the primary slot gives no short window. Percentages are rounded in the text alone:
    // 12.5 used is 87.5 left and reads "88% left".
    const Row rows[] = {
        {"both windows",
         bucket(R"({"usedPercent":12.5,"windowDurationMins":300,"resetsAt":4102444800})", week,
                "null"),
         json::parse(R"({"remainingPercent":87.5,"usedPercent":12.5,"windowMinutes":300,
             "resetsAt":"2100-01-01T00:00:00Z",
             "text":"5-hour limit: 88% left, resets Friday at 12:00 AM"})"),
         false, json::array({"healthy"})},
        {"primary null", bucket("null", week, "null"), nullptr, false, json::array({"healthy"})},
        {"only a weekly primary", bucket(week, "null", "null"), nullptr, false,
         json::array({"healthy"})},
        {"five hours used up",
         bucket(R"({"usedPercent":100,"windowDurationMins":300,"resetsAt":4102444800})", week,
                R"("rate_limit_reached")"),
         json::parse(R"({"remainingPercent":0.0,"usedPercent":100.0,"windowMinutes":300,
             "resetsAt":"2100-01-01T00:00:00Z",
             "text":"5-hour limit reached, resets Friday at 12:00 AM"})"),
         true, json::array({"healthy", "blocked", "limited"})},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a folder of its own for its link and script.
        const auto directory = home / std::to_string(index++);
        fs::create_directories(directory);
        const auto codex = fakeCodex(directory,
                                     "expect initialize\nreply {}\nexpect account/rateLimits/read\n"
                                     "reply " +
                                         row.payload + "\n");
        const std::vector<std::string> live = {"--codex-path", codex.string(),
                                               "--disable-codex-fallbacks"};
        const auto status = once(live);
        EXPECT_EQ(status.status, 0) << status.errors;
        // The same for all rows, because the weekly window is the same in each: 37.5 used. The
        // short window does not take over the main figure, even when it is used up.
        EXPECT_EQ(status.result["remainingPercent"], 62.5);
        EXPECT_EQ(status.result["shortWindow"], row.shortWindow);
        EXPECT_EQ(status.result["limited"], row.limited);

        auto waybar = live;
        waybar.insert(waybar.end(), {"--format", "waybar"});
        const auto bar = once(waybar);
        EXPECT_EQ(bar.result["class"], row.waybarClass);
        const bool hasRow =
            bar.result["tooltip"].get<std::string>().find("5-hour limit") != std::string::npos;
        // The tooltip has a row for the 5-hour window exactly when the JSON has an object for it.
        EXPECT_EQ(hasRow, row.shortWindow.is_object());
        if (row.shortWindow.is_object()) {
            // A used-up window leads the tooltip; one with quota left sits among the rows.
            const bool leads = bar.result["tooltip"].get<std::string>().starts_with("5-hour");
            EXPECT_EQ(leads, row.limited);
        }
    }
}

// Codex's usage service on a loopback port: every request for the usage answers with one fixed
// HTTP status and body (or, with an empty status line, is taken and never answered, as a
// stalled backend does); anything else the CLI asks for is not found.
class LoopbackUsageService {
public:
    // The port is left at 0, so the system picks a free one and several test processes can run
    // side by side; getsockname then tells which it was. The thread starts last, when the socket
    // and the port are in place.
    LoopbackUsageService(std::string usageStatusLine, std::string body)
        : statusLine_(std::move(usageStatusLine)), body_(std::move(body)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("loopback listener");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackUsageService() {
        // The order matters: the flag lets the thread leave its loop, the join waits for that, and
        // only then may held_ be touched from here and the listener be closed.
        stopping_ = true;
        thread_.join();
        for (int connection : held_) {
            ::close(connection);
        }
        ::close(listener_);
    }

    int port() const { return port_; }
    // Atomic, since the test asks for it while the serving thread may still be counting.
    int usageRequests() const { return usageRequests_; }

private:
    void serve() {
        // Connections are handled one after the other. The wait of 50 ms is short so that the
        // stopping flag is noticed soon after it is set.
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            std::string request;
            char buffer[4096];
            // Reads up to the empty line that ends an HTTP header; a body is of no interest. A
            // client that stays silent for 2 seconds is given up, so it cannot block the thread
            // and with it the destructor.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{connection, POLLIN, 0};
                if (::poll(&readable, 1, 2000) <= 0) {
                    break;
                }
                const ssize_t count = ::read(connection, buffer, sizeof buffer);
                if (count <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(count));
            }
            const auto target = request.substr(0, request.find("\r\n"));
            std::string response;
            // The spaces around the path make it match as a whole in a line such as "GET
            // /backend-api/wham/usage HTTP/1.1"; a longer path gets the 404.
            if (target.find(" /backend-api/wham/usage ") != std::string::npos) {
                ++usageRequests_;
                if (statusLine_.empty()) {
                    // Kept open without an answer. Closing it would tell the client that the
                    // service has failed, which is a different case from one that stalls.
                    held_.push_back(connection);
                    continue;
                }
                // The length and "Connection: close" tell the client where the answer ends and
                // that a further request needs a new connection.
                response = "HTTP/1.1 " + statusLine_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            } else {
                response =
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            (void)!::write(connection, response.data(), response.size());
            ::close(connection);
        }
    }

    std::string statusLine_;
    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> usageRequests_{0};
    std::vector<int> held_;  // the serving thread's, until it has ended
    // Declared last, so the members that serve() uses already exist when the thread starts.
    std::thread thread_;
};

// Base64 with "-" and "_" and without "=" at the end, the form that the parts of a JSON Web Token
// have.
std::string base64Url(const std::string& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // Bytes are collected in bits, and six at a time are taken from the top. At most 4 bits
        // are left over when the next 8 arrive, so 12 are in use at once; older bits shift out of
        // the unsigned value or are masked away.
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += kDigits[(bits >> count) & 0x3F];
        }
    }
    // Two or four bits can be left, which are filled up with zeros on the right. For "M"
    // (01001101) the loop gives 010011, "T", and the remaining 01 becomes 010000, "Q".
    if (count > 0) {
        text += kDigits[(bits << (6 - count)) & 0x3F];
    }
    return text;
}

// A Codex home signed in with made-up tokens, whose backend is the loopback service.
void writeSignedInCodexHome(const fs::path& codexHome, int port) {
    fs::create_directories(codexHome);
    // The claims name a plan, an account and a user, and an expiry in the year 2100, so the token
    // does not look expired when the tests run.
    const json claims = {{"https://api.openai.com/auth",
                          {{"chatgpt_plan_type", "plus"},
                           {"chatgpt_account_id", "account-1"},
                           {"chatgpt_user_id", "user-1"}}},
                         {"email", "someone@example.invalid"},
                         {"exp", 4102444800},
                         {"iat", 1700000000}};
    // Three parts joined by dots: header, claims and a placeholder where a signature would be. The
    // one token serves as identity and as access token below.
    const auto token = base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(claims.dump()) +
                       "." + base64Url("signature");
    const json auth = {{"OPENAI_API_KEY", nullptr},
                       {"tokens",
                        {{"id_token", token},
                         {"access_token", token},
                         {"refresh_token", "refresh"},
                         {"account_id", "account-1"}}},
                       {"last_refresh", "2099-01-01T00:00:00Z"}};
    std::ofstream(codexHome / "auth.json") << auth.dump();
    // Sends the CLI's requests to the loopback service. The path here and the one that serve()
    // looks for have to fit together.
    std::ofstream(codexHome / "config.toml")
        << "chatgpt_base_url = \"http://127.0.0.1:" << port << "/backend-api/\"\n";
}

// The pinned Codex CLI itself; CI must have it.
class RealCodexCli : public HeadlessEndToEnd {
protected:
    void SetUp() override {
        // Runs first, so that home exists in any case and TearDown has something to remove even
        // when the test is skipped.
        HeadlessEndToEnd::SetUp();
        if (kCodexCli.empty() || !fs::exists(kCodexCli)) {
            // A missing CLI is a skip on a developer's machine but a failure in CI, where a skip
            // could go unnoticed. Both macros return from SetUp, and the test body is then not
            // run.
            if (std::getenv("CI") != nullptr) {
                FAIL() << "CI is set, so the real-peer test must run, but there is no Codex CLI "
                          "at '"
                       << kCodexCli << "'";
            }
            GTEST_SKIP() << "no Codex CLI at '" << kCodexCli << "'";
        }
    }

    // The environment of a run signed in to the usage service at the port.
    std::map<std::string, std::string> signedIn(const std::string& name, int port) {
        // Each run gets a Codex home under its own name, so several services in one test do not
        // share a configuration with an old port.
        writeSignedInCodexHome(home / name, port);
        auto env = environment();
        env["CODEX_HOME"] = (home / name).string();
        return env;
    }

    const std::vector<std::string> live = {"--codex-path", kCodexCli, "--disable-codex-fallbacks"};
};

TEST_F(RealCodexCli, SignedOutOrRefusedByItsUsageServiceSaysWhatToDo) {
    const std::string prefix = "Codex app-server did not return live limits: ";
    // Text output leads with the sentence to act on, worded for a single run; json keeps the
    // prefix callers match, and the peer's own text as the detail.
    const auto expectFailure = [&](const std::map<std::string, std::string>& env,
                                   const std::string& sentence) {
        // Each failure is run twice against the same service, first as JSON and then as text, so
        // the service object has to live until this function returns.
        const auto [status, result, errors, output] = once(live, env);
        EXPECT_EQ(status, 1) << errors;
        EXPECT_EQ(result["state"], "failed");
        EXPECT_EQ(result["lastError"]["text"], prefix + sentence);
        EXPECT_EQ(result["leadText"], sentence);
        EXPECT_EQ(result["sourcePath"], kCodexCli);
        // No --format here: the default text output is what is under test. "--once" goes in front
        // because live holds just the options for the Codex path.
        auto text = live;
        text.insert(text.begin(), "--once");
        Program program(text, env);
        EXPECT_EQ(program.wait(std::chrono::seconds(60)), 1);
        // The first line of the text is the bare sentence. The prefix that the JSON keeps must not
        // appear anywhere in the text output.
        EXPECT_EQ(program.output().substr(0, program.output().find('\n')), sentence);
        EXPECT_EQ(program.output().find(prefix), std::string::npos) << program.output();
        return std::make_pair(result["lastError"]["detail"], errors);
    };
    {
        const auto codexHome = home / "signed-out";
        fs::create_directories(codexHome);
        auto env = environment();
        // An existing but empty folder: no auth.json, so the CLI is signed out.
        env["CODEX_HOME"] = codexHome.string();
        const auto [detail, errors] = expectFailure(
            env, "Codex is not signed in. Run codex login in a terminal, then run this again.");
        EXPECT_EQ(detail, "codex account authentication required to read rate limits");
    }
    {
        LoopbackUsageService service("429 Too Many Requests",
                                     R"({"error":{"message":"slow down"}})");
        const auto env = signedIn("signed-in", service.port());
        const auto [detail, errors] = expectFailure(
            env, "Codex's usage service answered 429 Too Many Requests; try again later.");
        // At least one, not exactly one: the CLI may repeat a request that was refused. What
        // matters is that the refusal came from this service.
        EXPECT_GE(service.usageRequests(), 1);
        // The peer's whole text, address and body included, is kept for whoever needs it.
        const std::string whole = detail;
        // The address is checked with the port of this service, which shows that the detail is the
        // CLI's own text and not a fixed sentence.
        EXPECT_NE(whole.find("127.0.0.1:" + std::to_string(service.port())), std::string::npos)
            << whole;
        EXPECT_NE(whole.find("slow down"), std::string::npos) << whole;
        EXPECT_NE(
            errors.find("LimitMonitor warning: Codex usage service answered HTTP 429: " + whole),
            std::string::npos)
            << errors;
    }
    {
        // A body the CLI cannot decode: its text names the address, the content type and the
        // body, which go to the detail and the log only.
        LoopbackUsageService service("200 OK", R"({"plan_type":12,"rate_limit":"nope"})");
        const auto env = signedIn("undecodable", service.port());
        const auto [detail, errors] = expectFailure(
            env,
            "Codex could not read the answer of its usage service; if this keeps happening, "
            "update Codex.");
        const std::string whole = detail;
        // Just the beginning is compared, since the rest names the address with a port that
        // changes from run to run.
        EXPECT_EQ(whole.rfind("failed to fetch codex rate limits: Decode error for ", 0), 0u)
            << whole;
        EXPECT_NE(whole.find("body={\"plan_type\":12"), std::string::npos) << whole;
        EXPECT_NE(errors.find("Codex app-server read failed: " + whole), std::string::npos)
            << errors;
    }
}

TEST_F(RealCodexCli, AStalledUsageServiceIsToldFromAStalledAppServer) {
    // The CLI waits minutes for a usage service that takes the request and never answers, and
    // answers everything else meanwhile.
    LoopbackUsageService service("", "");
    const auto env = signedIn("stalled", service.port());
    // once() allows 60 seconds, while the CLI would wait for minutes. The program therefore has to
    // reach its own time limit for this test to get a status at all.
    const auto [status, result, errors, output] = once(live, env);
    EXPECT_EQ(status, 1) << errors;
    // Shows that the request got as far as the service, so the missing answer is the service's and
    // not the app-server's.
    EXPECT_GE(service.usageRequests(), 1);
    EXPECT_EQ(result["lastError"]["text"],
              "Codex app-server did not return live limits: Codex's usage service did not answer "
              "in time; try again later.");
    // The detail records the distinction the test is about: the app-server did respond to
    // something, and its backend did not.
    EXPECT_EQ(result["lastError"]["detail"],
              "Codex app-server got no answer in time from Codex's usage service (the app-server "
              "itself answered).");
    EXPECT_NE(errors.find("Codex's usage service is slow to answer"), std::string::npos) << errors;
}

TEST_F(RealCodexCli, ABlockedAccountSaysWhatBlocksItAndUntilWhenInEveryFormat) {
    // Resets ahead of now: the rule judges at the moment of the output.
    const long now = static_cast<long>(std::time(nullptr));
    const long fiveHourReset = now + 3600;
    const long weekReset = now + 3 * 86400;
    // The service counts a window in seconds and the program reports minutes: 18000 become 300 and
    // 604800 become 10080.
    const auto window = [](int used, int seconds, long resetAt) {
        return R"({"used_percent":)" + std::to_string(used) + R"(,"limit_window_seconds":)" +
               std::to_string(seconds) + R"(,"reset_after_seconds":3600,"reset_at":)" +
               std::to_string(resetAt) + "}";
    };
    // Puts the answer together from pieces of JSON. extra goes in after the rate limit, so it has
    // to start with its own comma; reached sets the two opposite flags, allowed and limit_reached.
    const auto usage = [](const std::string& plan, bool reached, const std::string& primary,
                          const std::string& secondary, const std::string& extra = "") {
        return R"({"plan_type":")" + plan + R"(","rate_limit":{"allowed":)" +
               (reached ? "false" : "true") + R"(,"limit_reached":)" +
               (reached ? "true" : "false") + R"(,"primary_window":)" + primary +
               R"(,"secondary_window":)" + secondary + "}" + extra + "}";
    };
    // The counterpart of secondsOf(): turns seconds since 1970 into the UTC text that the program
    // prints, for comparison with "until".
    const auto rfc = [](long seconds) {
        char text[32];
        std::tm parts{};
        const std::time_t at = seconds;
        ::gmtime_r(&at, &parts);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return std::string(text);
    };
    struct Row {
        std::string name;
        std::string body;
        std::string what;
        json window;
        json until;
        std::string barText;
        std::string leadStart;
    };
    // The rows differ in what blocks. With both windows at 100 the weekly one decides, because its
    // reset in 3 days comes after the one in an hour. With spent credits no window is to blame, so
    // window and until are null, and the bar still shows the 63 percent left of the week.
    const Row rows[] = {
        {"a 5-hour-only account used up",
         usage("free", true, window(100, 18000, fiveHourReset), "null"), "shortWindow", 300,
         rfc(fiveHourReset), "\u2298 0%", "5-hour limit reached, resets "},
        {"both windows used up: until the weekly reset",
         usage("plus", true, window(100, 18000, fiveHourReset), window(100, 604800, weekReset)),
         "weeklyWindow", 10080, rfc(weekReset), "\u2298 0%", "Blocked by the weekly limit until "},
        {"a workspace's credits used up, with quota left in every window",
         usage("business", false, window(12, 18000, fiveHourReset), window(37, 604800, weekReset),
               R"(,"rate_limit_reached_type":{"type":"workspace_member_credits_depleted"})"),
         "reachedType", nullptr, nullptr, "\u2298 63%",
         "Blocked: the workspace's credits are used up; its owner can add credits"},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackUsageService service("200 OK", row.body);
        const auto env = signedIn("blocked-" + std::to_string(index++), service.port());
        const auto [status, result, errors, output] = once(live, env);
        // A blocked account is a successful reading, so the exit is 0; the block is told in the
        // content.
        EXPECT_EQ(status, 0) << errors;
        ASSERT_TRUE(result["blocked"].is_object()) << output;
        EXPECT_EQ(result["blocked"]["what"], row.what);
        EXPECT_EQ(result["blocked"]["limitId"], "codex");
        EXPECT_EQ(result["blocked"]["window"], row.window);
        EXPECT_EQ(result["blocked"]["until"], row.until);
        EXPECT_EQ(result["limited"], true);
        EXPECT_EQ(result["limits"][0]["limitReached"], true);
        const std::string line = result["blocked"]["text"];
        // Compared by its beginning, as a time that depends on the moment of the run may follow.
        EXPECT_EQ(line.rfind(row.leadStart, 0), 0u) << line;
        EXPECT_EQ(result["leadText"], line);

        auto waybar = live;
        waybar.insert(waybar.end(), {"--format", "waybar"});
        const auto bar = once(waybar, env);
        EXPECT_EQ(bar.result["text"], row.barText);
        const auto classes = bar.result["class"].get<std::vector<std::string>>();
        // A superset, because the class list may also carry the band of the remaining percentage,
        // which differs between the rows.
        EXPECT_THAT(classes, ::testing::IsSupersetOf({"blocked", "limited"}));
        // The same sentence leads the JSON, the tooltip and the text output; here it must be a
        // whole line, hence the line break.
        EXPECT_EQ(bar.result["tooltip"].get<std::string>().rfind(line + "\n", 0), 0u);

        auto text = live;
        text.insert(text.begin(), "--once");
        Program program(text, env);
        EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.errors();
        EXPECT_EQ(program.output().substr(0, program.output().find('\n')), line);
    }
}

TEST_F(RealCodexCli, SignedInShowsEveryLimitCreditsAndPlanOrAShortWindowAlone) {
    // The usage service's own shape, which the CLI turns into its rate-limit buckets.
    const auto window = [](int used, int seconds, long resetAt) {
        return R"({"used_percent":)" + std::to_string(used) + R"(,"limit_window_seconds":)" +
               std::to_string(seconds) + R"(,"reset_after_seconds":3600,"reset_at":)" +
               std::to_string(resetAt) + "}";
    };
    // Far ahead (within the 32 bits the CLI reads), so that the resets are still to come whenever
    // the test runs.
    const auto fiveHours = window(12, 18000, 2100000000);
    const auto week = window(37, 604800, 2100356700);
    // An account with everything at once: both main windows, a credit balance and a second limit
    // with two windows of its own.
    const std::string everything =
        R"({"plan_type":"pro","rate_limit":{"allowed":true,"limit_reached":false,)"
        R"("primary_window":)" +
        fiveHours + R"(,"secondary_window":)" + week +
        R"(},"credits":{"has_credits":true,"unlimited":false,"balance":"12.50"},)"
        R"("additional_rate_limits":[{"limit_name":"GPT-5.3-Codex-Spark",)"
        R"("metered_feature":"codex_bengalfox","rate_limit":{"allowed":true,)"
        R"("limit_reached":false,"primary_window":)" +
        window(40, 18000, 2100000000) + R"(,"secondary_window":)" + window(95, 604800, 2100356700) +
        "}}]}";
    // The opposite case: one window of 5 hours, with null where the weekly one would be.
    const std::string shortAlone =
        R"({"plan_type":"free","rate_limit":{"allowed":true,"limit_reached":false,)"
        R"("primary_window":)" +
        fiveHours + R"(,"secondary_window":null}})";
    {
        LoopbackUsageService service("200 OK", everything);
        const auto env = signedIn("everything", service.port());
        const auto [status, result, errors, output] = once(live, env);
        EXPECT_EQ(status, 0) << errors;
        // The main figure comes from the weekly window, 100 − 37 = 63, although the 5-hour window
        // has 88 left.
        EXPECT_EQ(result["remainingPercent"], 63);
        EXPECT_EQ(result["planText"], "Pro");
        EXPECT_EQ(result["credits"]["balance"], "12.50");
        // The balance is given twice, as the text the service sent and as a number to calculate
        // with.
        EXPECT_EQ(result["credits"]["balanceValue"], 12.5);
        ASSERT_EQ(result["limits"].size(), 2u) << result["limits"].dump();
        EXPECT_EQ(result["limits"][0]["limitId"], "codex");
        EXPECT_EQ(result["limits"][1]["limitName"], "GPT-5.3-Codex-Spark");
        // 95 and 40 percent used leave 5 and 60. The text output below puts both on one line, with
        // the weekly figure first.
        EXPECT_EQ(result["limits"][1]["weekly"]["remainingPercent"], 5);
        EXPECT_EQ(result["limits"][1]["shortWindow"]["remainingPercent"], 60);

        auto text = live;
        text.insert(text.begin(), {"--once", "--notification-state", "denied"});
        Program program(text, env);
        EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.errors();
        EXPECT_NE(program.output().find("\nGPT-5.3-Codex-Spark: 5% left \u00B7 5-hour 60%\n"),
                  std::string::npos)
            << program.output();
        EXPECT_NE(program.output().find("\nCredits: 12.50\nPlan: Pro\n"), std::string::npos)
            << program.output();
    }
    {
        LoopbackUsageService service("200 OK", shortAlone);
        const auto env = signedIn("short", service.port());
        const auto [status, result, errors, output] = once(live, env);
        EXPECT_EQ(status, 0) << errors;
        EXPECT_EQ(result["weekly"], false);
        EXPECT_EQ(result["windowMinutes"], 300);
        // 100 − 12 = 88, now taken from the 5-hour window, since there is no weekly one. The
        // accessibility text names that window, so the figure is not mistaken for a weekly one.
        EXPECT_EQ(result["remainingPercent"], 88);
        EXPECT_EQ(result["menuBar"]["accessibilityText"], "88% 5-hour remaining");
    }
}

}  // namespace
