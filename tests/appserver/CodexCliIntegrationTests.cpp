// The client against the real `codex app-server` (the pinned CLI that scripts/install-deps.sh
// installs), with an empty CODEX_HOME: the handshake works and reading rate limits is refused
// for want of a login.

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appserver/AppServerTestSupport.h"
#include "appserver/CodexAppServerClient.h"
#include "appserver/CodexAppServerError.h"
#include "appserver/CodexExecutableResolver.h"
#include "support/LogCapture.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using tallyglass::testing::eventually;
using tallyglass::testing::runOn;

void setVariable(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

bool hasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST(CodexCliIntegrationTest, HandshakeSucceedsAndReadsNeedALoginOnOneChild) {
    // The build names the pinned CLI; TALLYGLASS_CODEX_CLI in the environment points elsewhere.
    const char* override = std::getenv("TALLYGLASS_CODEX_CLI");
    const std::string cli = override != nullptr ? override : TALLYGLASS_CODEX_CLI;
    if (cli.empty() || !isExecutableFile(cli)) {
        const std::string why =
            "the Codex CLI is not installed at \"" + cli +
            "\": run scripts/install-deps.sh, which installs @openai/codex 0.169.0 into "
            ".cache/codex-cli (the CMake cache variable TALLYGLASS_CODEX_CLI names it)";
        if (std::getenv("CI") != nullptr) {
            FAIL() << "CI is set, so the real-peer test must run, but " << why;
        }
        GTEST_SKIP() << "Skipped: " << why;
    }

    // A fresh, empty home and Codex home: nothing of the developer's own login leaks in.
    tallyglass::testing::TemporaryDirectory folder;
    auto home = folder.path() / "home";
    auto codexHome = folder.path() / "codex-home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(codexHome);
    setVariable("HOME", home.string());
    setVariable("CODEX_HOME", codexHome.string());

    tallyglass::testing::LogCapture logs;
    tallyglass::testing::IoThread io;
    // Generous: the first launch of the CLI may be slow on a loaded machine.
    auto client = CodexAppServerClient::create(io.executor(), cli, 60);
    auto info = [](const std::string& text) { return "CodexAppServerClient info: " + text; };

    runOn(io.executor(), client->start());
    EXPECT_TRUE(logs.contains(info("Wrote app-server request id 1")));
    EXPECT_TRUE(logs.contains(info("Received app-server response id 1")));
    auto pid = runOn(io.executor(), client->childProcessIdForTesting());
    ASSERT_TRUE(pid);

    for (int id : {2, 3}) {
        try {
            runOn(io.executor(), client->readRateLimits());
            ADD_FAILURE() << "reading rate limits without a login succeeded";
        } catch (const CodexAppServerError& failure) {
            EXPECT_EQ(failure.which(), CodexAppServerError::Case::rpc);
            EXPECT_EQ(failure.description(),
                      "codex account authentication required to read rate limits");
        }
        EXPECT_TRUE(logs.contains(info("Wrote app-server request id " + std::to_string(id))));
        EXPECT_TRUE(logs.contains(info("Received app-server response id " + std::to_string(id))));
    }
    EXPECT_EQ(runOn(io.executor(), client->childProcessIdForTesting()), pid);
    auto lines = logs.lines();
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
    EXPECT_TRUE(eventually([&] { return !tallyglass::testing::processExists(*pid); }));
}

}  // namespace
}  // namespace tallyglass
