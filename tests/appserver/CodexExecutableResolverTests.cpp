/*
 * Checks how a codex program is found: the configured path first, then PATH, the login shell and a
 * fixed list of install folders, ending at the first executable hit. The table test swaps the
 * resolver's lookups for an in-memory World and also records which of the slower lookups were
 * made. Later tests use real folders, a real login shell and real processes under a temporary
 * HOME. Coroutines are driven on the test's own thread, so a lookup has finished when its helper
 * returns. HOME and PATH belong to the whole process, so these tests must not run side by side
 * within one process.
 */
#include "appserver/CodexExecutableResolver.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "appserver/AppServerTestSupport.h"
#include "support/LogCapture.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;

// Runs a coroutine on a fresh io_context of this thread to its end.
template <class T>
T runToEnd(asio::awaitable<T> operation) {
    asio::io_context io;
    // Nothing runs yet: the coroutine is only queued, and its result or exception will go into the
    // future.
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    // Returns once no work is left. Calling get() before this would wait for ever, since this
    // thread is the one that runs the coroutine.
    io.run();
    return result.get();
}

std::optional<CodexExecutable> resolve(const CodexExecutableResolver& resolver) {
    return runToEnd(resolver.resolve());
}

std::optional<std::string> commandPath(
    const std::string& name,
    std::chrono::milliseconds limit = CodexExecutableResolver::loginShellTimeLimit) {
    return runToEnd(CodexExecutableResolver::commandPath(name, limit));
}

// A fake file system and environment for the resolver: which files are executable, what each
// directory holds, and the program's PATH.
struct World {
    // No value means that PATH is not set at all. The table below fills these fields by position
    // as well as by name, so their order matters.
    std::optional<std::string> path = std::nullopt;
    // What the fake login shell answers. It need not be a path: one case has it return an alias
    // definition.
    std::optional<std::string> shellPath = std::nullopt;
    // Compared as exact strings, so a doubled slash or an unexpanded tilde would not match.
    std::set<std::string> executables = {};
    std::map<std::string, std::vector<std::string>> directories = {};
};

struct ResolverCase {
    const char* name;
    std::optional<std::string> configured;
    bool fallbacks;
    World world;
    std::optional<CodexExecutable> expected;
    // In order of the calls. An empty list means the search ended before it asked the shell.
    std::vector<std::string> providersCalled;  // "shell", and "list" for the nvm folder
};

// Lies under the home directory that the table test gives the resolver; the two must stay in step.
const std::string nvm = "/home/me/.nvm/versions/node";

// Many cases also make later candidates executable, so that a search in the wrong order would
// return a different path or source.
TEST(CodexExecutableResolverTest, TriesTheLinuxCandidatesInOrder) {
    // In the case with "::bin:./tools:/usr/bin/" the entries are "", "", "bin", "./tools" and
    // "/usr/bin/". The first four are skipped although a codex is executable there, and the
    // trailing slash of the last one must not be doubled, giving "/usr/bin/codex".
    const std::vector<ResolverCase> cases = {
        {"configured with tilde",
         "~/bin/codex",
         true,
         {"/usr/bin", "/usr/bin/codex", {"/home/me/bin/codex", "/usr/bin/codex"}},
         CodexExecutable{"/home/me/bin/codex", "Configured"},
         {}},
        {"configured as given",
         "/opt/codex",
         true,
         {.executables = {"/opt/codex"}},
         CodexExecutable{"/opt/codex", "Configured"},
         {}},
        {"lone tilde is not expanded",
         "~",
         false,
         {.executables = {"~"}},
         CodexExecutable{"~", "Configured"},
         {}},
        {"tilde user is not expanded",
         "~me/codex",
         false,
         {.executables = {"/home/me/codex"}},
         std::nullopt,
         {}},
        {"configured not executable without fallbacks",
         "/opt/codex",
         false,
         {"/usr/bin", "/usr/bin/codex", {"/usr/bin/codex"}},
         std::nullopt,
         {}},
        {"nothing configured without fallbacks",
         std::nullopt,
         false,
         {"/usr/bin", "/usr/bin/codex", {"/usr/bin/codex"}},
         std::nullopt,
         {}},
        {"the program's PATH, in its order, before the login shell",
         "/opt/codex",
         true,
         {"/nowhere:/usr/local/bin:/usr/bin",
          "/elsewhere/codex",
          {"/usr/local/bin/codex", "/usr/bin/codex", "/elsewhere/codex"}},
         CodexExecutable{"/usr/local/bin/codex", "PATH"},
         {}},
        {"empty and relative PATH entries are passed over",
         std::nullopt,
         true,
         {"::bin:./tools:/usr/bin/",
          std::nullopt,
          {"/codex", "bin/codex", "./tools/codex", "/usr/bin/codex"}},
         CodexExecutable{"/usr/bin/codex", "PATH"},
         {}},
        {"the login shell when PATH has none",
         std::nullopt,
         true,
         {"/usr/bin",
          "/home/me/.asdf/shims/codex",
          {"/home/me/.asdf/shims/codex", "/home/me/.local/bin/codex"}},
         CodexExecutable{"/home/me/.asdf/shims/codex", "Login shell"},
         {"shell"}},
        {"a shell answer that is no file leads on to the install places",
         std::nullopt,
         true,
         {std::nullopt, "alias codex='x'", {"/home/me/.local/bin/codex"}},
         CodexExecutable{"/home/me/.local/bin/codex", "~/.local/bin"},
         {"shell"}},
        {"~/.local/bin before the npm, Volta and Bun folders",
         std::nullopt,
         true,
         {.executables = {"/home/me/.local/bin/codex", "/home/me/.npm-global/bin/codex",
                          "/home/me/.volta/bin/codex", "/home/me/.bun/bin/codex"}},
         CodexExecutable{"/home/me/.local/bin/codex", "~/.local/bin"},
         {"shell"}},
        {"npm's global folder",
         std::nullopt,
         true,
         {.executables = {"/home/me/.npm-global/bin/codex", "/home/me/.volta/bin/codex"}},
         CodexExecutable{"/home/me/.npm-global/bin/codex", "~/.npm-global/bin"},
         {"shell"}},
        {"Volta",
         std::nullopt,
         true,
         {.executables = {"/home/me/.volta/bin/codex", "/home/me/.bun/bin/codex"}},
         CodexExecutable{"/home/me/.volta/bin/codex", "~/.volta/bin"},
         {"shell"}},
        {"Bun",
         std::nullopt,
         true,
         {.executables = {"/home/me/.bun/bin/codex", nvm + "/v20.11.1/bin/codex"},
          .directories = {{nvm, {"v20.11.1"}}}},
         CodexExecutable{"/home/me/.bun/bin/codex", "~/.bun/bin"},
         {"shell"}},
        {"the newest nvm Node, its versions compared as numbers",
         std::nullopt,
         true,
         {.executables = {nvm + "/v9.11.2/bin/codex", nvm + "/v20.9.0/bin/codex",
                          nvm + "/v20.11.1/bin/codex", nvm + "/v18.19.0/bin/codex",
                          nvm + "/system/bin/codex", "/usr/local/bin/codex"},
          .directories = {{nvm, {"v9.11.2", "v20.9.0", "system", "v20.11.1", "v18.19.0"}}}},
         CodexExecutable{nvm + "/v20.11.1/bin/codex", "~/.nvm"},
         {"shell", "list"}},
        {"a newer Node without codex leads to the next one",
         std::nullopt,
         true,
         {.executables = {nvm + "/v10.0.0/bin/codex"},
          .directories = {{nvm, {"v10.0.0", "v22.1.0", "v9.0.0"}}}},
         CodexExecutable{nvm + "/v10.0.0/bin/codex", "~/.nvm"},
         {"shell", "list"}},
        {"/usr/local/bin",
         std::nullopt,
         true,
         {.executables = {"/usr/local/bin/codex", "/home/linuxbrew/.linuxbrew/bin/codex"},
          .directories = {{nvm, {"v20.11.1"}}}},
         CodexExecutable{"/usr/local/bin/codex", "/usr/local/bin"},
         {"shell", "list"}},
        {"Homebrew on Linux comes last",
         std::nullopt,
         true,
         {.executables = {"/home/linuxbrew/.linuxbrew/bin/codex"}},
         CodexExecutable{"/home/linuxbrew/.linuxbrew/bin/codex", "/home/linuxbrew/.linuxbrew/bin"},
         {"shell", "list"}},
        {"nothing found", std::nullopt, true, {"/usr/bin:/bin"}, std::nullopt, {"shell", "list"}},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so that calls do not carry over into the next one.
        std::vector<std::string> called;
        CodexExecutableResolver resolver(c.configured, c.fallbacks);
        resolver.homeDirectory = "/home/me";
        // A coroutine lambda reads its captures through the lambda object, which must therefore
        // outlive the coroutine. The resolver holds it until resolve() has run to its end.
        resolver.commandPathProvider = [&]() -> asio::awaitable<std::optional<std::string>> {
            called.push_back("shell");
            co_return c.world.shellPath;
        };
        resolver.environmentVariable = [&](const std::string& name) {
            return name == "PATH" ? c.world.path : std::nullopt;
        };
        resolver.directoryEntries = [&](const std::string& directory) {
            // Recorded before the lookup, so asking for a folder that does not exist counts too:
            // the Homebrew case has no nvm folder and still expects "list".
            called.push_back("list");
            auto entry = c.world.directories.find(directory);
            return entry == c.world.directories.end() ? std::vector<std::string>{} : entry->second;
        };
        resolver.fileIsExecutable = [&](const std::string& path) {
            return c.world.executables.count(path) > 0;
        };
        // With Node folders v10.0.0, v22.1.0 and v9.0.0, the search tries v22.1.0 first, finds no
        // codex there and settles on v10.0.0.
        EXPECT_EQ(resolve(resolver), c.expected) << c.name;
        EXPECT_EQ(called, c.providersCalled) << c.name;
    }
}

TEST(CodexExecutableResolverTest, AConfiguredPathPassedOverForAFallbackIsAWarning) {
    tallyglass::testing::LogCapture logs;
    // Fallbacks are on when the second argument is left out, which this test relies on.
    CodexExecutableResolver resolver("~/codex");
    resolver.homeDirectory = "/home/me";
    resolver.environmentVariable = [](const std::string&) { return "/usr/bin"; };
    resolver.fileIsExecutable = [](const std::string& path) { return path == "/usr/bin/codex"; };
    EXPECT_EQ(resolve(resolver), (CodexExecutable{"/usr/bin/codex", "PATH"}));
    // Compares the whole log, so a second line would fail as well. The warning shows the path
    // after tilde expansion: "~/codex" becomes "/home/me/codex".
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "CodexExecutableResolver warning: The configured Codex path /home/me/codex is "
                  "not an executable file; using /usr/bin/codex (PATH)"});

    // Nothing used instead, or nothing configured: no warning.
    logs.clear();
    // The same resolver is changed between searches, as its settings are read anew by each
    // resolve().
    resolver.includeFallbacks = false;
    EXPECT_EQ(resolve(resolver), std::nullopt);
    resolver.includeFallbacks = true;
    // PATH supplies the program again, but without a configured path nothing was passed over.
    resolver.configuredPath.reset();
    EXPECT_TRUE(resolve(resolver));
    EXPECT_TRUE(logs.lines().empty());
}

TEST(CodexExecutableResolverTest, NodeVersionsCompareAsNumbers) {
    // As text, "v9" would sort after "v10".
    EXPECT_TRUE(isOlderNodeVersion("v9.11.2", "v10.0.0"));
    EXPECT_TRUE(isOlderNodeVersion("v20.9.0", "v20.11.1"));
    EXPECT_FALSE(isOlderNodeVersion("v20.11.1", "v20.9.0"));
    // When the shared parts are equal, the version with fewer parts is the older one.
    EXPECT_TRUE(isOlderNodeVersion("v20", "v20.0.1"));
    EXPECT_FALSE(isOlderNodeVersion("v18.0.0", "v18.0.0"));
    // A name that is not a version ranks below every real one here: "system" is older than v0.1.0,
    // and "v1.x" is not newer than it.
    EXPECT_TRUE(isOlderNodeVersion("system", "v0.1.0"));
    EXPECT_FALSE(isOlderNodeVersion("v0.1.0", "v1.x"));
}

// The resolver keeps no answer between calls, so a codex installed or moved later can be found
// without a new resolver.
TEST(CodexExecutableResolverTest, EachResolveAsksTheProvidersAgain) {
    int calls = 0;
    CodexExecutableResolver resolver(std::nullopt);
    // Without a PATH the search has to go on to the login shell, whose calls are counted.
    resolver.environmentVariable = [](const std::string&) { return std::nullopt; };
    resolver.commandPathProvider = [&]() -> asio::awaitable<std::optional<std::string>> {
        ++calls;
        co_return "/usr/bin/codex";
    };
    resolver.fileIsExecutable = [](const std::string&) { return true; };
    resolve(resolver);
    resolve(resolver);
    EXPECT_EQ(calls, 2);
}

// Two searches over real files: the first finds codex through PATH, the second has PATH hidden and
// must reach the nvm folder.
TEST(CodexExecutableResolverTest, TheDefaultsSearchTheRealPathAndFolders) {
    tallyglass::testing::TemporaryDirectory root;
    const auto bin = root.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "codex") << "#!/bin/sh\n";
    ::chmod((bin / "codex").c_str(), 0755);
    const auto versions = root.path() / ".nvm/versions/node";
    // As text "v8.0.0" would sort after "v21.2.0", so picking the latter shows a numeric
    // comparison on real folder names.
    for (const char* version : {"v8.0.0", "v21.2.0"}) {
        std::filesystem::create_directories(versions / version / "bin");
        std::ofstream(versions / version / "bin/codex") << "#!/bin/sh\n";
        ::chmod((versions / version / "bin/codex").c_str(), 0755);
    }

    CodexExecutableResolver resolver(std::nullopt);
    resolver.homeDirectory = root.path().string();
    // Keeps the developer's own login shell out of the result.
    resolver.commandPathProvider = []() -> asio::awaitable<std::optional<std::string>> {
        co_return std::nullopt;
    };
    // The default lookup reads the real environment. PATH is changed only around the one resolve()
    // and put back before the result is checked.
    const auto saved = resolver.environmentVariable("PATH");
    ::setenv("PATH", ("/nonexistent:" + bin.string()).c_str(), 1);
    auto found = resolve(resolver);
    ::setenv("PATH", saved.value_or("").c_str(), 1);
    EXPECT_EQ(found, (CodexExecutable{(bin / "codex").string(), "PATH"}));

    resolver.environmentVariable = [](const std::string&) { return std::nullopt; };
    // Accepts only files below the temporary folder, so a codex installed on the machine cannot be
    // chosen.
    resolver.fileIsExecutable = [&](const std::string& path) {
        return path.rfind(root.path().string(), 0) == 0 && isExecutableFile(path);
    };
    EXPECT_EQ(resolve(resolver),
              (CodexExecutable{(versions / "v21.2.0/bin/codex").string(), "~/.nvm"}));
}

// Points HOME at a new, empty folder for as long as the object lives, so that a bash login shell
// started by a test reads the .bash_profile written there and not the developer's. The destructor
// restores HOME and deletes the folder.
class TemporaryHome {
public:
    TemporaryHome() {
        auto pattern = (std::filesystem::temp_directory_path() / "tallyglass-home-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer.
        path_ = ::mkdtemp(pattern.data());
        const char* old = std::getenv("HOME");
        // Copied into a string before HOME is changed, because the pointer from getenv may not
        // stay valid after setenv.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TemporaryHome() {
        // An unset HOME is restored as unset, not as an empty one.
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::filesystem::remove_all(path_);
    }
    // The login shell reads this before running the lookup.
    void writeProfile(const std::string& text) { std::ofstream(path_ / ".bash_profile") << text; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> saved_;
};

TEST(CommandPathTest, FindsACommandThroughTheLoginShellAndTrimsIt) {
    TemporaryHome home;
    auto bin = home.path() / "bin";
    std::filesystem::create_directory(bin);
    auto codex = bin / "codex";
    std::ofstream(codex) << "#!/bin/sh\n";
    ::chmod(codex.c_str(), 0755);
    // $PATH is written literally for the shell to expand, so the shell keeps its other commands
    // and looks in this folder first.
    home.writeProfile("PATH=" + bin.string() + ":$PATH\n");

    // The shell prints the path with a newline at its end; the exact comparison shows that it was
    // removed.
    EXPECT_EQ(commandPath("codex"), codex.string());
    EXPECT_EQ(commandPath("tallyglass-no-such-command"), std::nullopt);
}

TEST(CommandPathTest, WhiteSpaceOrNonUtf8OutputIsNothing) {
    TemporaryHome home;
    // Defines a shell function that shadows the builtin named command, so the lookup's output is
    // whatever this printf writes. The doubled backslashes leave the escapes for printf to
    // interpret.
    home.writeProfile("command() { printf '  \\n\\t\\n'; }\n");
    EXPECT_EQ(commandPath("codex"), std::nullopt);
    // Each writeProfile replaces the file, so the previous function is gone. Octal 377 is the byte
    // 0xFF, which does not occur in valid UTF-8.
    home.writeProfile("command() { printf '/bin/\\377\\n'; }\n");
    EXPECT_EQ(commandPath("codex"), std::nullopt);
    home.writeProfile("command() { printf '  /opt/codex/bin/codex \\n'; }\n");
    EXPECT_EQ(commandPath("codex"), "/opt/codex/bin/codex");
    // Unicode white space too: a no-break space and a line separator.
    home.writeProfile("command() { printf '\\302\\240/opt/codex\\342\\200\\250\\n'; }\n");
    // The octal bytes are the UTF-8 forms of U+00A0 before the path and U+2028 after it, so the
    // trimming must work on characters and not on single bytes.
    EXPECT_EQ(commandPath("codex"), "/opt/codex");
}

// The lookup and a short timer share one thread: the timer shows that the lookup does not block,
// and the process checks show that the time limit ends the shell and its children.
TEST(CommandPathTest, ASlowLoginShellIsStoppedAndWaitsForNothingElse) {
    TemporaryHome home;
    const auto pidFile = home.path() / "shell.pid";
    // $$ is the shell's own pid, written before the sleep so that the test can find the process
    // afterwards. The sleep of 30 seconds far outlasts the limit of 500 ms.
    home.writeProfile("echo $$ > " + pidFile.string() + "\nsleep 30\n");

    asio::io_context io;
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    std::optional<Clock::time_point> tick;
    // Due at 50 ms, well inside the lookup's 500 ms.
    asio::steady_timer timer(io, std::chrono::milliseconds(50));
    timer.async_wait([&](const boost::system::error_code&) { tick = Clock::now(); });
    auto lookup = asio::co_spawn(
        io, CodexExecutableResolver::commandPath("codex", std::chrono::milliseconds(500)),
        asio::use_future);
    // Serves both the timer and the lookup, and returns when neither has work left.
    io.run();

    EXPECT_EQ(lookup.get(), std::nullopt);
    const auto end = Clock::now();
    EXPECT_GE(end - begin, std::chrono::milliseconds(500));
    // Loose enough for a loaded machine, yet far below the 30 seconds that waiting for the sleep
    // would take.
    EXPECT_LT(end - begin, std::chrono::seconds(10));
    // The same thread served the timer on time while the shell ran.
    ASSERT_TRUE(tick);
    // Had the lookup blocked the thread, the timer could not have fired before the limit of 500
    // ms.
    EXPECT_LT(*tick - begin, std::chrono::milliseconds(400));
    // The shell and its sleep are gone.
    std::ifstream pidText(pidFile);
    pid_t shell = 0;
    ASSERT_TRUE(pidText >> shell);
    // Checked without polling: the shell itself must be gone by the time the lookup returns.
    EXPECT_FALSE(testing::processExists(shell));
    // The sleep was signalled with its group but, reparented to init, may take a moment to die
    // on a loaded machine: give it a bounded time rather than racing the kernel.
    const auto groupMembersAlive = [shell] {
        std::vector<std::string> alive;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string text;
            // Entries of /proc that are not processes have no such file to read, and a process may
            // end during the scan; both are passed over.
            if (std::getline(stat, text)) {
                // The program name stands in parentheses and may itself hold spaces or a closing
                // parenthesis, so the fields are counted from the last one.
                auto close = text.rfind(')');
                // Skips the parenthesis and the space after it: "123 (sleep) S 1 120" leaves "S 1
                // 120", which is state S, parent 1 and group 120.
                std::istringstream fields(text.substr(close + 2));
                char state = 0;
                pid_t parent = 0;
                pid_t group = 0;
                fields >> state >> parent >> group;
                // State Z is a process that has ended but has not been collected by its parent, so
                // it does not count as running.
                if (group == shell && state != 'Z') {
                    alive.push_back(text);
                }
            }
        }
        return alive;
    };
    auto alive = groupMembersAlive();
    // At most 100 waits of 20 ms, about two seconds plus the scans. It ends early once the group
    // is empty.
    for (int attempt = 0; !alive.empty() && attempt < 100; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        alive = groupMembersAlive();
    }
    EXPECT_TRUE(alive.empty()) << "left running: " << (alive.empty() ? "" : alive.front());
}

// The same file is tested before and after it gets its execute bits, so the mode alone makes the
// difference.
TEST(ExecutableFileTest, NeedsARegularFileThatMayBeExecuted) {
    TemporaryHome home;
    auto script = home.path() / "tool";
    std::ofstream(script) << "#!/bin/sh\n";
    ::chmod(script.c_str(), 0644);
    EXPECT_FALSE(isExecutableFile(script.string()));
    ::chmod(script.c_str(), 0755);
    EXPECT_TRUE(isExecutableFile(script.string()));
    EXPECT_FALSE(isExecutableFile(home.path().string()));  // a directory is searchable, not run
    EXPECT_FALSE(isExecutableFile((home.path() / "missing").string()));
    EXPECT_FALSE(isExecutableFile(""));
}

TEST(HomeDirectoryTest, PrefersHomeAndFallsBackToThePasswdEntry) {
    TemporaryHome home;
    EXPECT_EQ(currentHomeDirectory(), home.path().string());
    ::setenv("HOME", "", 1);
    // An empty HOME counts as missing. The account's entry differs between machines, so only a
    // non-empty result is required.
    EXPECT_FALSE(currentHomeDirectory().empty());
}

}  // namespace
}  // namespace tallyglass
