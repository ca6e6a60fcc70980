#include "appserver/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appserver/AppServerTestSupport.h"

namespace tallyglass {
namespace {

using tallyglass::testing::eventually;
using tallyglass::testing::processRuns;

ChildProcess spawnShell(const std::string& script, bool ownProcessGroup = false,
                        bool keepDescendants = false) {
    ChildProcess::Options options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", script};
    options.input = ChildProcess::Stream::null;
    options.error = ChildProcess::Stream::null;
    options.ownProcessGroup = ownProcessGroup;
    options.keepDescendants = keepDescendants;
    return ChildProcess::spawn(options);
}

// The pids a child prints, one a line, until it has printed count of them.
std::vector<pid_t> printedPids(ChildProcess& child, std::size_t count) {
    auto output = child.takeOutput();
    std::string text;
    char buffer[64];
    while (std::count(text.begin(), text.end(), '\n') < static_cast<long>(count)) {
        const ssize_t read = ::read(output.get(), buffer, sizeof buffer);
        if (read <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(read));
    }
    std::vector<pid_t> pids;
    std::istringstream lines(text);
    for (pid_t pid; lines >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// One that leaves the group and session and stays the shell's child, one orphaned at once (so
// adopted here): both are signalled with the group and counted as its members.
TEST(ChildProcessTest, AKeptChildIsSignalledWithWhatLeftItsGroup) {
    auto child =
        spawnShell("setsid sleep 30 & echo $!; (setsid sleep 31 & echo $!); wait", true, true);
    const auto pids = printedPids(child, 2);
    ASSERT_EQ(pids.size(), 2U);
    for (pid_t pid : pids) {
        EXPECT_TRUE(eventually([&] { return ::getsid(pid) == pid; })) << pid;
    }
    EXPECT_TRUE(eventually([&] { return child.groupHasMembers(); }));

    ASSERT_TRUE(child.signalGroup(SIGTERM));
    EXPECT_EQ(child.wait(), SIGTERM);
    for (pid_t pid : pids) {
        EXPECT_TRUE(eventually([&] { return !processRuns(pid); })) << pid;
    }
    EXPECT_TRUE(eventually([&] { return !child.groupHasMembers(); }));
    // The adopted one was reaped: not even its zombie is left.
    EXPECT_TRUE(eventually([&] { return !testing::processExists(pids[1]); }));
}

// A kept child that ended on its own left an orphan: it ends with the program. An orphan of a
// child that was not kept (a browser the tray opened, say) is not ours to end.
TEST(ChildProcessTest, WhatAKeptChildLeftBehindIsKilledAtTheEnd) {
    auto kept = spawnShell("(setsid sleep 30 & echo $!)", true, true);
    const auto keptOrphan = printedPids(kept, 1);
    auto other = spawnShell("(setsid sleep 30 & echo $!)", true, false);
    const auto otherOrphan = printedPids(other, 1);
    ASSERT_EQ(keptOrphan.size(), 1U);
    ASSERT_EQ(otherOrphan.size(), 1U);
    EXPECT_EQ(kept.wait(), 0);
    EXPECT_EQ(other.wait(), 0);
    EXPECT_TRUE(processRuns(keptOrphan[0]));

    ChildProcess::killAdoptedDescendants();
    EXPECT_FALSE(testing::processExists(keptOrphan[0]));
    EXPECT_TRUE(processRuns(otherOrphan[0]));
    ::kill(otherOrphan[0], SIGKILL);
    ::waitpid(otherOrphan[0], nullptr, 0);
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
