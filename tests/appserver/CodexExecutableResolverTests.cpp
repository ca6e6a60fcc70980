#include "appserver/CodexExecutableResolver.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "appserver/AppServerTestSupport.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;

// Runs a coroutine on a fresh io_context of this thread to its end.
template <class T>
T runToEnd(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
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

const std::string applications = "/Applications/Codex.app/Contents/Resources/codex";
const std::string userApplications = "/home/me/Applications/Codex.app/Contents/Resources/codex";
const std::string bundled = "/opt/Codex.app/Contents/Resources/codex";

struct ResolverCase {
    const char* name;
    std::optional<std::string> configured;
    bool fallbacks;
    std::optional<std::string> shellPath;
    std::optional<std::string> bundle;
    std::set<std::string> executables;
    std::optional<CodexExecutable> expected;
    std::vector<std::string> providersCalled;
};

TEST(CodexExecutableResolverTest, TriesTheCandidatesInOrder) {
    const std::vector<ResolverCase> cases = {
        {"configured with tilde",
         "~/bin/codex",
         true,
         "/usr/bin/codex",
         std::nullopt,
         {"/home/me/bin/codex", "/usr/bin/codex"},
         CodexExecutable{"/home/me/bin/codex", "Configured"},
         {}},
        {"configured as given",
         "/opt/codex",
         true,
         std::nullopt,
         std::nullopt,
         {"/opt/codex"},
         CodexExecutable{"/opt/codex", "Configured"},
         {}},
        {"lone tilde is not expanded",
         "~",
         false,
         std::nullopt,
         std::nullopt,
         {"~"},
         CodexExecutable{"~", "Configured"},
         {}},
        {"tilde user is not expanded",
         "~me/codex",
         false,
         std::nullopt,
         std::nullopt,
         {"/home/me/codex"},
         std::nullopt,
         {}},
        {"configured not executable leads to the shell",
         "/opt/codex",
         true,
         "/usr/bin/codex",
         std::nullopt,
         {"/usr/bin/codex"},
         CodexExecutable{"/usr/bin/codex", "PATH"},
         {"shell"}},
        {"configured not executable without fallbacks",
         "/opt/codex",
         false,
         "/usr/bin/codex",
         "/opt/Codex.app",
         {"/usr/bin/codex", applications},
         std::nullopt,
         {}},
        {"nothing configured without fallbacks",
         std::nullopt,
         false,
         "/usr/bin/codex",
         "/opt/Codex.app",
         {"/usr/bin/codex"},
         std::nullopt,
         {}},
        {"shell path failing the test leads to /Applications",
         std::nullopt,
         true,
         "alias codex='x'",
         std::nullopt,
         {applications},
         CodexExecutable{applications, "/Applications"},
         {"shell"}},
        {"/Applications wins over ~/Applications",
         std::nullopt,
         true,
         std::nullopt,
         "/opt/Codex.app",
         {applications, userApplications, bundled},
         CodexExecutable{applications, "/Applications"},
         {"shell"}},
        {"~/Applications",
         std::nullopt,
         true,
         std::nullopt,
         "/opt/Codex.app",
         {userApplications, bundled},
         CodexExecutable{userApplications, "~/Applications"},
         {"shell"}},
        {"the registry comes last",
         std::nullopt,
         true,
         std::nullopt,
         "/opt/Codex.app",
         {bundled},
         CodexExecutable{bundled, "LaunchServices"},
         {"shell", "registry"}},
        {"only the bundle's codex is tried",
         std::nullopt,
         true,
         std::nullopt,
         "/opt/Codex.app",
         {"/opt/Codex.app"},
         std::nullopt,
         {"shell", "registry"}},
        {"nothing found",
         std::nullopt,
         true,
         std::nullopt,
         std::nullopt,
         {},
         std::nullopt,
         {"shell", "registry"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> called;
        CodexExecutableResolver resolver(c.configured, c.fallbacks);
        resolver.homeDirectory = "/home/me";
        resolver.commandPathProvider = [&]() -> asio::awaitable<std::optional<std::string>> {
            called.push_back("shell");
            co_return c.shellPath;
        };
        resolver.launchServicesAppURLProvider = [&] {
            called.push_back("registry");
            return c.bundle;
        };
        resolver.fileIsExecutable = [&](const std::string& path) {
            return c.executables.count(path) > 0;
        };
        EXPECT_EQ(resolve(resolver), c.expected) << c.name;
        EXPECT_EQ(called, c.providersCalled) << c.name;
    }
}

TEST(CodexExecutableResolverTest, EachResolveAsksTheProvidersAgain) {
    int calls = 0;
    CodexExecutableResolver resolver(std::nullopt);
    resolver.commandPathProvider = [&]() -> asio::awaitable<std::optional<std::string>> {
        ++calls;
        co_return "/usr/bin/codex";
    };
    resolver.fileIsExecutable = [](const std::string&) { return true; };
    resolve(resolver);
    resolve(resolver);
    EXPECT_EQ(calls, 2);
}

class TemporaryHome {
public:
    TemporaryHome() {
        auto pattern = (std::filesystem::temp_directory_path() / "tallyglass-home-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        const char* old = std::getenv("HOME");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TemporaryHome() {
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
    home.writeProfile("PATH=" + bin.string() + ":$PATH\n");

    EXPECT_EQ(commandPath("codex"), codex.string());
    EXPECT_EQ(commandPath("tallyglass-no-such-command"), std::nullopt);
}

TEST(CommandPathTest, WhiteSpaceOrNonUtf8OutputIsNothing) {
    TemporaryHome home;
    home.writeProfile("command() { printf '  \\n\\t\\n'; }\n");
    EXPECT_EQ(commandPath("codex"), std::nullopt);
    home.writeProfile("command() { printf '/bin/\\377\\n'; }\n");
    EXPECT_EQ(commandPath("codex"), std::nullopt);
    home.writeProfile("command() { printf '  /opt/codex/bin/codex \\n'; }\n");
    EXPECT_EQ(commandPath("codex"), "/opt/codex/bin/codex");
    // Unicode white space too: a no-break space and a line separator.
    home.writeProfile("command() { printf '\\302\\240/opt/codex\\342\\200\\250\\n'; }\n");
    EXPECT_EQ(commandPath("codex"), "/opt/codex");
}

TEST(CommandPathTest, ASlowLoginShellIsStoppedAndWaitsForNothingElse) {
    TemporaryHome home;
    const auto pidFile = home.path() / "shell.pid";
    home.writeProfile("echo $$ > " + pidFile.string() + "\nsleep 30\n");

    asio::io_context io;
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    std::optional<Clock::time_point> tick;
    asio::steady_timer timer(io, std::chrono::milliseconds(50));
    timer.async_wait([&](const boost::system::error_code&) { tick = Clock::now(); });
    auto lookup = asio::co_spawn(
        io, CodexExecutableResolver::commandPath("codex", std::chrono::milliseconds(500)),
        asio::use_future);
    io.run();

    EXPECT_EQ(lookup.get(), std::nullopt);
    const auto end = Clock::now();
    EXPECT_GE(end - begin, std::chrono::milliseconds(500));
    EXPECT_LT(end - begin, std::chrono::seconds(10));
    // The same thread served the timer on time while the shell ran.
    ASSERT_TRUE(tick);
    EXPECT_LT(*tick - begin, std::chrono::milliseconds(400));
    // The shell and its sleep are gone.
    std::ifstream pidText(pidFile);
    pid_t shell = 0;
    ASSERT_TRUE(pidText >> shell);
    EXPECT_FALSE(testing::processExists(shell));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (std::getline(stat, text)) {
            auto close = text.rfind(')');
            std::istringstream fields(text.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            pid_t group = 0;
            fields >> state >> parent >> group;
            EXPECT_FALSE(group == shell && state != 'Z') << "left running: " << text;
        }
    }
}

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
    EXPECT_FALSE(currentHomeDirectory().empty());
}

}  // namespace
}  // namespace tallyglass
