// Pid files of running watchers and the checks before one is signalled.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/RefreshRequests.h"

// POSIX leaves the declaration of environ to the program. spawnSleep passes it on so that the
// child gets this process's environment.
extern char** environ;

namespace tallyglass::RefreshRequests {
namespace {

namespace fs = std::filesystem;
using Outcome = ProcessSignals::Outcome;

// A record is two decimal numbers with one space between them and at most one line feed behind.
// What recordText writes parses back to the same record, and the line feed may be missing.
TEST(RefreshRequestsTest, RecordsAreAPidAndAStartTime) {
    EXPECT_EQ(recordText({4242, 987654}), "4242 987654\n");
    EXPECT_EQ(parseRecord("4242 987654\n"), (WatcherRecord{4242, 987654}));
    EXPECT_EQ(parseRecord("4242 987654"), (WatcherRecord{4242, 987654}));
    // Each entry breaks one rule: a part missing, a blank in the wrong place, letters after the
    // digits, a second line feed, or a pid outside its range. Zero and negative pids matter most,
    // because kill() takes them as process groups. 99999999999 does not fit a 32-bit pid_t.
    for (const char* bad : {"", "4242", "4242 ", " 987654", "0 5", "-3 5", "4242 98x", "4242  9",
                            "4242 9\n\n", "99999999999 1"}) {
        EXPECT_EQ(parseRecord(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(watcherDirectory({{"XDG_RUNTIME_DIR", "/run/user/1000"}}),
              fs::path("/run/user/1000/tallyglass"));
    // A relative or empty base gives no directory at all, the same answer as a variable that is
    // not set, so no path is ever built on the working directory.
    EXPECT_EQ(watcherDirectory({{"XDG_RUNTIME_DIR", "relative"}}), std::nullopt);
    EXPECT_EQ(watcherDirectory({{"XDG_RUNTIME_DIR", ""}}), std::nullopt);
    EXPECT_EQ(watcherDirectory({}), std::nullopt);
}

// Stands in for the kernel: a test sets the outcome for each pid, and a pid without one counts as
// gone. Each call is noted whatever its outcome, so a test can tell a record that was tried from
// one that was dropped beforehand.
class FakeProcesses final : public ProcessSignals {
public:
    // Pid 1 is this process as far as the fake goes, which is why watch-1.pid below counts as its
    // own record.
    std::optional<WatcherRecord> self() const override { return WatcherRecord{1, 1}; }
    Outcome signalWatcher(const WatcherRecord& record) override {
        signalled.push_back(record.pid);
        const auto found = outcomes.find(record.pid);
        return found == outcomes.end() ? Outcome::gone : found->second;
    }

    std::map<pid_t, Outcome> outcomes;
    std::vector<pid_t> signalled;
};

// Gives each test a runtime directory named after the pid and the test, so that parallel runs do
// not meet. The tallyglass folder inside it is left for the test or the registration to create,
// since its mode is part of what is tested.
class WatcherFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = fs::temp_directory_path() /
                  ("tallyglass-refresh-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run with the same pid would make the mkdir in the tests
        // fail.
        fs::remove_all(runtime);
        fs::create_directories(runtime);
        folder = runtime / "tallyglass";
    }
    void TearDown() override { fs::remove_all(runtime); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder / name) << text;
    }

    fs::path runtime;
    fs::path folder;
};

// Only 10, 11 and 12 reach signalWatcher. 10 is counted and its file stays; 11 and 12 lose theirs.
// 13 and 14 are removed without a signal, as their content does not match a record of that name.
// This process's own file, the text file and the link are left alone.
TEST_F(WatcherFolderTest, SignalsLiveWatchersAndRemovesWhatIsLeftOfOthers) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    write("watch-10.pid", "10 100\n");  // running
    write("watch-11.pid", "11 110\n");  // gone
    write("watch-12.pid", "12 120\n");  // its pid is another program's now
    write("watch-13.pid", "garbage");
    write("watch-14.pid", "15 150\n");  // names another pid than its own
    write("watch-1.pid", "1 1\n");      // this process
    write("notes.txt", "10 100\n");
    // The link leads to a valid record of a live watcher. Pid 10 may still be signalled only once,
    // and the link itself must stay.
    fs::create_symlink(folder / "watch-10.pid", folder / "watch-16.pid");
    FakeProcesses processes;
    processes.outcomes = {{10, Outcome::signalled}, {12, Outcome::notOurs}};

    EXPECT_EQ(signalWatchers(folder, processes), 1);
    // Directory iteration has no fixed order, so both the signalled pids and the remaining names
    // are sorted before they are compared.
    std::sort(processes.signalled.begin(), processes.signalled.end());
    EXPECT_THAT(processes.signalled, ::testing::ElementsAre(10, 11, 12));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left,
                ::testing::ElementsAre("notes.txt", "watch-1.pid", "watch-10.pid", "watch-16.pid"));
}

TEST_F(WatcherFolderTest, AFolderOpenToOthersIsNeitherReadNorWritten) {
    // The mode given to mkdir is cut by the umask; under 077 the folder would turn out private and
    // the test would prove nothing. The chmod sets the bits regardless.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ::chmod(folder.c_str(), 0755);
    write("watch-10.pid", "10 100\n");
    FakeProcesses processes;
    // Pid 10 would be signalled if its record were read, so the zero below can only come from the
    // folder being refused.
    processes.outcomes = {{10, Outcome::signalled}};
    EXPECT_EQ(signalWatchers(folder, processes), 0);
    EXPECT_TRUE(processes.signalled.empty());
    EXPECT_EQ(WatcherRegistration::create(folder, {10, 100}), nullptr);

    fs::remove_all(folder);
    // The link leads to its own parent. TearDown copes with that, since remove_all deletes a link
    // without following it.
    fs::create_directory_symlink(runtime, folder);  // a link, even to a private folder
    EXPECT_EQ(WatcherRegistration::create(folder, {10, 100}), nullptr);
    EXPECT_EQ(signalWatchers(folder, processes), 0);
}

// The inner block bounds the registration's life: the file is there while the pointer is held and
// gone once it is destroyed. The fixture made no folder, so create() has to make it, with mode
// 0700.
TEST_F(WatcherFolderTest, ARegistrationLastsAsLongAsItsValue) {
    {
        auto registration = WatcherRegistration::create(folder, {4242, 77});
        ASSERT_NE(registration, nullptr);
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // st_mode also carries the file type; the mask leaves just the permission bits.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(registration->path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(registration->path(), folder / "watch-4242.pid");
        std::ifstream file(registration->path());
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "4242 77\n");
    }
    EXPECT_FALSE(fs::exists(folder / "watch-4242.pid"));
}

// Field 22 of /proc/PID/stat, for a process whose name holds no blanks.
std::uint64_t startTimeOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    // Indexes 1 to 21 are read and thrown away, so the next read takes field 22. If the process is
    // gone the file does not open, every read fails and the result stays 0, which the caller
    // rejects.
    for (int index = 1; index < 22 && stat >> field; ++index) {
    }
    std::uint64_t startTime = 0;
    stat >> startTime;
    return startTime;
}

// Starts a harmless program that ends by itself after 30 seconds, should the test stop before
// killing it. If the spawn fails, pid is still 0 and the caller's assertion ends the test.
pid_t spawnSleep() {
    pid_t pid = 0;
    char sleep[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    return pid;
}

TEST(LinuxProcessSignalsTest, OnlyThisUsersTallyglassStartedAtItsTimeIsSignalled) {
    LinuxProcessSignals processes;
    const auto self = processes.self();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, ::getpid());

    // A process of this user's that is another program: not signalled, even with its true
    // record, nor with the record of a process that had its pid before.
    const pid_t other = spawnSleep();
    ASSERT_GT(other, 0);
    const WatcherRecord otherRecord{other, startTimeOf(other)};
    ASSERT_GT(otherRecord.startTime, 0u);
    EXPECT_EQ(processes.signalWatcher(otherRecord), Outcome::notOurs);
    // One tick earlier stands for a process that had this pid before.
    EXPECT_EQ(processes.signalWatcher({other, otherRecord.startTime - 1}), Outcome::notOurs);
    // This test program is not tallyglass either, even with its own true record.
    EXPECT_EQ(processes.signalWatcher(*self), Outcome::notOurs);
    EXPECT_EQ(processes.signalWatcher({self->pid, self->startTime + 1}), Outcome::notOurs);
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child has not ended. A signal that killed it
    // would make this return its pid.
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other program was signalled";

    ::kill(other, SIGKILL);
    ::waitpid(other, &status, 0);
    // The waitpid above has reaped the child. Until then its pid would still exist as a zombie,
    // and the outcome could differ.
    EXPECT_EQ(processes.signalWatcher(otherRecord), Outcome::gone);
}

}  // namespace
}  // namespace tallyglass::RefreshRequests
