// The client against the real `codex app-server` (the pinned CLIs that scripts/install-deps.sh
// installs), with an empty CODEX_HOME: the handshake works and reading rate limits is refused
// for want of a login.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appserver/AppServerTestSupport.h"
#include "appserver/CodexAppServerClient.h"
#include "appserver/CodexAppServerError.h"
#include "appserver/CodexExecutableResolver.h"
#include "appserver/CodexLaunch.h"
#include "support/LogCapture.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using tallyglass::testing::eventually;
using tallyglass::testing::runOn;

// Overwrites a value that is already there. The change reaches the whole test process, not just
// the current test.
void setVariable(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

bool hasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& line : lines) {
        // With a start position of 0, rfind can match only at the front of the line, so a prefix
        // found further along does not count.
        if (line.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// One pinned CLI: the variable that names it (build-time cache variable and environment
// override alike), the build's path, and the version scripts/install-deps.sh installs there.
struct PinnedCli {
    const char* variable;
    const char* builtPath;
    const char* version;
};

// The quoted name is looked up in the environment at run time; the bare one is a macro that the
// build replaces with a path. Each entry gives one run of every test in the suite.
const PinnedCli pinnedClis[] = {
    {"TALLYGLASS_CODEX_CLI", TALLYGLASS_CODEX_CLI, "0.169.0"},
    {"TALLYGLASS_CODEX_CLI_NEWER", TALLYGLASS_CODEX_CLI_NEWER, "0.177.3"},
};

// SetUp settles which launcher to use before a test body runs, so the bodies may take `cli` to be
// an executable file.
class CodexCliIntegrationTest : public ::testing::TestWithParam<PinnedCli> {
protected:
    void SetUp() override {
        const auto& pinned = GetParam();
        // The environment wins over the build's path. A variable that is set but empty still
        // counts, and then leads to the "not installed" branch.
        const char* override = std::getenv(pinned.variable);
        cli = override != nullptr ? override : pinned.builtPath;
        if (cli.empty() || !isExecutableFile(cli)) {
            const std::string why = "the Codex CLI is not installed at \"" + cli +
                                    "\": run scripts/install-deps.sh, which installs "
                                    "@openai/codex " +
                                    pinned.version + " there (the CMake cache variable " +
                                    pinned.variable + " names it)";
            // A missing CLI is a failure in CI, where a skip could go unnoticed, and a skip
            // elsewhere. Either way the test body does not run.
            if (std::getenv("CI") != nullptr) {
                FAIL() << "CI is set, so the real-peer test must run, but " << why;
            }
            GTEST_SKIP() << "Skipped: " << why;
        }
    }

    std::string cli;  // the launcher's path
};

// Works only while the process exists, so callers read before they stop the client.
std::string procText(pid_t pid, const char* name) {
    return tallyglass::testing::readFile("/proc/" + std::to_string(pid) + "/" + name);
}

TEST_P(CodexCliIntegrationTest, TheNpmLauncherIsResolvedToItsNativeProgram) {
    const auto platform = currentCodexPlatform();
    ASSERT_TRUE(platform);
    const auto launch = nativeCodexLaunch(cli, *platform, CodexPackageFiles::system());
    ASSERT_TRUE(launch);
    // canonical() resolves symbolic links and throws if the path does not exist. The native
    // program is expected in a sibling folder of this package root, under a name tied to Linux on
    // x64.
    const auto packageRoot =
        std::filesystem::canonical(std::filesystem::path(cli).parent_path() / "../@openai/codex");
    EXPECT_EQ(launch->program, (packageRoot.parent_path() / "codex-linux-x64/vendor" /
                                platform->targetTriple / "bin/codex")
                                   .string());
    EXPECT_EQ(launch->environment, (std::map<std::string, std::string>{
                                       {"CODEX_MANAGED_BY_NPM", "1"},
                                       {"CODEX_MANAGED_PACKAGE_ROOT", packageRoot.string()}}));
}

// The order matters: start, two refused reads, a look at the child under /proc while it still
// runs, and only then stop.
TEST_P(CodexCliIntegrationTest, HandshakeSucceedsAndReadsNeedALoginOnOneNativeChild) {
    // A fresh, empty home and Codex home: nothing of the developer's own login leaks in.
    tallyglass::testing::TemporaryDirectory folder;
    auto home = folder.path() / "home";
    auto codexHome = folder.path() / "codex-home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(codexHome);
    // Both variables must be set before start(), because a process gets its environment when it is
    // launched.
    setVariable("HOME", home.string());
    setVariable("CODEX_HOME", codexHome.string());

    // Created before the client so that the lines logged during start() are captured; the pid is
    // taken from one of them.
    tallyglass::testing::LogCapture logs;
    tallyglass::testing::IoThread io;
    // Generous: the first launch of the CLI may be slow on a loaded machine.
    auto client = CodexAppServerClient::create(io.executor(), cli, 60);
    auto info = [](const std::string& text) { return "CodexAppServerClient info: " + text; };

    // The handshake uses up request id 1, which is why the two reads below expect ids 2 and 3.
    runOn(io.executor(), client->start());
    EXPECT_TRUE(logs.contains(info("Wrote app-server request id 1")));
    EXPECT_TRUE(logs.contains(info("Received app-server response id 1")));
    // The child's pid, from the client's log.
    std::optional<pid_t> pid;
    const std::string started = info("Started codex app-server pid ");
    for (const auto& line : logs.lines()) {
        if (line.rfind(started, 0) == 0) {
            // stoi reads the digits after the prefix and stops at the first other character.
            pid = std::stoi(line.substr(started.size()));
        }
    }
    ASSERT_TRUE(pid);

    // The second read shows that a refusal leaves the connection usable and the ids counting on.
    for (int id : {2, 3}) {
        try {
            runOn(io.executor(), client->readRateLimits());
            // Unlike FAIL(), this does not return from the test, so the client is still stopped at
            // the end.
            ADD_FAILURE() << "reading rate limits without a login succeeded";
        } catch (const CodexAppServerError& failure) {
            // The refusal is the server's own answer, not a broken connection, so a response id is
            // logged for it as well.
            EXPECT_EQ(failure.which(), CodexAppServerError::Case::rpc);
            EXPECT_EQ(failure.description(),
                      "codex account authentication required to read rate limits");
        }
        EXPECT_TRUE(logs.contains(info("Wrote app-server request id " + std::to_string(id))));
        EXPECT_TRUE(logs.contains(info("Received app-server response id " + std::to_string(id))));
    }
    // No node between us and Codex: the child is the native program, with the launcher's
    // variables.
    const auto launch =
        nativeCodexLaunch(cli, *currentCodexPlatform(), CodexPackageFiles::system());
    ASSERT_TRUE(launch);
    // The exe link names the file the kernel is running. For a launcher script it would name the
    // interpreter instead.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe"),
              launch->program);
    const auto environ = procText(*pid, "environ");
    // Entries in environ are separated by NUL bytes. The length is given because a plain C string
    // would end at the leading NUL: 1 NUL + 22 characters + 1 NUL = 24. The NULs on both sides
    // make it match a whole entry.
    EXPECT_NE(environ.find(std::string("\0CODEX_MANAGED_BY_NPM=1\0", 24)), std::string::npos);
    EXPECT_NE(environ.find("CODEX_MANAGED_PACKAGE_ROOT=" +
                           launch->environment.at("CODEX_MANAGED_PACKAGE_ROOT")),
              std::string::npos);
    EXPECT_TRUE(
        logs.contains(info("Running the native program of the npm package: " + launch->program)));
    auto lines = logs.lines();
    // Counted after both reads, so a restart between requests would show up as a second line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Starting codex app-server at") !=
                                       std::string::npos;
                            }),
              1);
    // It announces itself with notifications of its own; they are logged and skipped.
    EXPECT_TRUE(eventually([&] {
        return hasLineStartingWith(logs.lines(), info("Ignored app-server notification "));
    })) << ::testing::PrintToString(logs.lines());

    runOn(io.executor(), client->stop());
    // The process may take a moment to vanish after stop() returns, hence the polling.
    EXPECT_TRUE(eventually([&] { return !tallyglass::testing::processExists(*pid); }));
}

// Test names may hold only letters, digits and underscores, so "0.169.0" becomes "Codex0_169_0".
INSTANTIATE_TEST_SUITE_P(Pinned, CodexCliIntegrationTest, ::testing::ValuesIn(pinnedClis),
                         [](const auto& info) {
                             std::string name = info.param.version;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return "Codex" + name;
                         });

}  // namespace
}  // namespace tallyglass
