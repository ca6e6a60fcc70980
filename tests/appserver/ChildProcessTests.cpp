/*
 * Runs real /bin/sh children to check how ChildProcess signals, reaps and destroys them, alone and
 * as leaders of a process group. The group scripts print a grandchild's pid on stdout, which lets
 * a test follow a process it did not start itself. Whether a process has gone is then read from
 * /proc.
 */
#include "appserver/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "appserver/AppServerTestSupport.h"

namespace tallyglass {
namespace {

using tallyglass::testing::eventually;
using tallyglass::testing::processRuns;

// With stdin and stderr set to null, stdout is the one stream left at its default; the group tests
// take it over to read a pid.
ChildProcess spawnShell(const std::string& script, bool ownProcessGroup = false) {
    ChildProcess::Options options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", script};
    options.input = ChildProcess::Stream::null;
    options.error = ChildProcess::Stream::null;
    options.ownProcessGroup = ownProcessGroup;
    return ChildProcess::spawn(options);
}

// What an event loop does to the pidfd it watches: a duplicate that shares the open file, and so
// its O_NONBLOCK flag.
UniqueFd watchNonBlocking(const ChildProcess& child) {
    UniqueFd copy(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
    ::fcntl(copy.get(), F_SETFL, ::fcntl(copy.get(), F_GETFL) | O_NONBLOCK);
    return copy;
}

TEST(ChildProcessTest, ABlockingReapBlocksAndReapsAlsoWithANonBlockingPidfd) {
    // exec puts sleep in the shell's place, so the signalled pid is the sleep itself and nothing
    // outlives it.
    auto child = spawnShell("exec sleep 30");
    auto watch = watchNonBlocking(child);
    const pid_t pid = child.pid();
    EXPECT_EQ(child.tryReap(), std::nullopt);
    ASSERT_TRUE(child.signal(SIGKILL));
    EXPECT_EQ(child.wait(), SIGKILL);
    EXPECT_FALSE(testing::processExists(pid));  // reaped: not even a zombie is left

    // The destructor's reap of a child that still runs.
    auto running = spawnShell("exec sleep 30");
    auto runningWatch = watchNonBlocking(running);
    const pid_t runningPid = running.pid();
    { auto gone = std::move(running); }
    EXPECT_FALSE(testing::processExists(runningPid));
}

TEST(ChildProcessTest, AGroupLeaderIsSignalledWithWhatItStarted) {
    auto child = spawnShell("sleep 30 & echo $!; wait", true);
    auto output = child.takeOutput();
    std::string text;
    char buffer[64];
    // A pipe may deliver part of a line, so the loop collects until the line feed; a count of 0
    // would mean the output ended first.
    while (text.find('\n') == std::string::npos) {
        ssize_t count = ::read(output.get(), buffer, sizeof buffer);
        ASSERT_GT(count, 0);
        text.append(buffer, static_cast<std::size_t>(count));
    }
    const pid_t grandchild = std::stoi(text);
    EXPECT_EQ(::getpgid(grandchild), child.pid());
    EXPECT_TRUE(child.groupHasMembers());

    ASSERT_TRUE(child.signalGroup(SIGTERM));
    EXPECT_EQ(child.wait(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return !processRuns(grandchild); }));
    EXPECT_TRUE(eventually([&] { return !child.groupHasMembers(); }));
}

TEST(ChildProcessTest, DestroyingAGroupLeaderKillsTheWholeGroup) {
    pid_t grandchild = 0;
    {
        // sleep inherits the ignored SIGTERM, so a plain termination request would leave it
        // running.
        auto child = spawnShell("trap '' TERM; sleep 30 & echo $!; wait", true);
        auto output = child.takeOutput();
        char buffer[64] = {};
        // The last byte stays zero, which keeps the buffer terminated for stoi.
        ASSERT_GT(::read(output.get(), buffer, sizeof buffer - 1), 0);
        grandchild = std::stoi(buffer);
    }
    EXPECT_TRUE(eventually([&] { return !processRuns(grandchild); }));
}

}  // namespace
}  // namespace tallyglass
