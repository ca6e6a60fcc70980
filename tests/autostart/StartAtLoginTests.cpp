/*
 * Checks the start-at-login feature from the text of the desktop entry up to real files. The first
 * tests cover the entry's text, its marker and the choice of the program path; the next run
 * StartAtLogin on a folder in memory, where failures and call counts are at hand. The last ones
 * use XdgAutostartFolder in a temporary folder, with a forked child for the cases where
 * permissions must bind even if the tests run as root. Throughout, an entry without the marker
 * belongs to the user and has to stay unchanged.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "autostart/MemoryAutostartFolder.h"
#include "autostart/StartAtLogin.h"

namespace tallyglass {
namespace {

namespace fs = std::filesystem;

TEST(AutostartEntryTest, IsTheDesktopEntryWithTheMarker) {
    const std::string text = autostartEntryText();
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nExec=tallyglass\n"), std::string::npos) << text;
    // The marker is the last line and ends with a line break, so a test can append a further key
    // and have it land in the same group.
    EXPECT_TRUE(text.ends_with("\nX-Tallyglass-Autostart=true\n")) << text;
    EXPECT_TRUE(isOwnAutostartEntry(text));
}

TEST(AutostartEntryTest, AnExecPathReplacesTheProgramQuotedAndEscaped) {
    // The expected lines are raw strings, so each backslash counts as written. For a"b in a path,
    // quoting gives a\"b and the second step a\\"b; a single backslash becomes two and then four.
    // A line break ends up as the two characters \n, with its backslash not doubled.
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/home/me/.local/bin/tallyglass", R"(Exec="/home/me/.local/bin/tallyglass")"},
        {"/home/me/my builds/tallyglass", R"(Exec="/home/me/my builds/tallyglass")"},
        // Quoting escapes " ` $ \ with a backslash; then the key doubles % and every backslash.
        {"/tmp/a\"b`c$d/tallyglass", R"(Exec="/tmp/a\\"b\\`c\\$d/tallyglass")"},
        {"/tmp/back\\slash/tallyglass", R"(Exec="/tmp/back\\\\slash/tallyglass")"},
        {"/tmp/100%/%u/tallyglass", R"(Exec="/tmp/100%%/%%u/tallyglass")"},
        {"/tmp/line\nbreak/tallyglass", R"(Exec="/tmp/line\nbreak/tallyglass")"},
    };
    for (const auto& c : cases) {
        const std::string text = autostartEntryText(std::string(c.path));
        // The line breaks on both sides make this match a whole line, so nothing may follow the
        // closing quote.
        EXPECT_NE(text.find(std::string("\n") + c.exec + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("\nExec=tallyglass\n"), std::string::npos);
        EXPECT_TRUE(isOwnAutostartEntry(text));
        // Everything else is the installed entry's.
        auto rest = text;
        rest.replace(rest.find(c.exec), std::string_view(c.exec).size(), "Exec=tallyglass");
        EXPECT_EQ(rest, autostartEntryText()) << c.path;
    }
}

TEST(AutostartEntryTest, ThePathIsWrittenWhenPathFindsAnotherTallyglassOrNone) {
    // Paths and the files they lead to; /usr/bin/tallyglass and /opt/link/tallyglass are one.
    const std::map<std::string, FileIdentity> files = {
        {"/usr/bin/tallyglass", {1, 10}},
        {"/opt/link/tallyglass", {1, 10}},
        {"/home/me/.local/bin/tallyglass", {2, 20}},
        {"/home/me/src/build/tallyglass", {2, 30}},
        {"/tmp/tallyglass", {1, 40}},
    };
    const ExecutableIdentifier identify = [&](const std::string& path) {
        const auto found = files.find(path);
        return found == files.end() ? std::nullopt : std::optional(found->second);
    };
    // No expected value means the plain name is enough, because the first tallyglass on PATH is
    // the running file. With /opt/link:/usr/bin the first hit is {1, 10}, the same as the running
    // /usr/bin/tallyglass. With /home/me/.local/bin in front the first hit is {2, 20}, so the full
    // path is needed. A running path without an identity cannot be compared, and the plain name
    // stays.
    const struct {
        const char* name;
        const char* running;
        const char* path;
        std::optional<std::string> expected;
    } cases[] = {
        {"installed, on PATH", "/usr/bin/tallyglass", "/usr/local/bin:/usr/bin:/bin", {}},
        {"the same file through a link", "/usr/bin/tallyglass", "/opt/link:/usr/bin", {}},
        {"home prefix, not on PATH", "/home/me/.local/bin/tallyglass", "/usr/bin:/bin",
         "/home/me/.local/bin/tallyglass"},
        {"build tree, another one on PATH", "/home/me/src/build/tallyglass", "/usr/bin",
         "/home/me/src/build/tallyglass"},
        {"the first on PATH decides", "/usr/bin/tallyglass", "/home/me/.local/bin:/usr/bin",
         "/usr/bin/tallyglass"},
        {"no PATH at all", "/usr/bin/tallyglass", nullptr, "/usr/bin/tallyglass"},
        // A relative entry means another folder at login.
        {"relative entries skipped", "/tmp/tallyglass", ".::tmp", "/tmp/tallyglass"},
        {"an unknown running path keeps the lookup", "/gone/tallyglass", "/usr/bin", {}},
        {"no running path", "", "/usr/bin", {}},
    };
    for (const auto& c : cases) {
        // A null path leaves PATH out of the map altogether, which is not the same as an empty
        // value.
        Environment environment;
        if (c.path) {
            environment["PATH"] = c.path;
        }
        EXPECT_EQ(autostartExecPath(c.running, environment, identify), c.expected) << c.name;
    }
}

TEST(AutostartEntryTest, ExecutableIdentityIsThatOfTheFileItself) {
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path folder =
        fs::temp_directory_path() / ("tallyglass-exec-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path program = folder / "tallyglass";
    std::ofstream(program) << "#!/bin/sh\n";
    // Without the execute bit the program would be treated like the file "plain" below.
    fs::permissions(program, fs::perms::owner_all);
    fs::create_symlink(program, folder / "link");
    std::ofstream(folder / "plain") << "text";
    EXPECT_TRUE(executableFileIdentity(program.string()));
    // Equal identities through a link are what the PATH comparison relies on: two paths to one
    // file count as the same program.
    EXPECT_EQ(executableFileIdentity((folder / "link").string()),
              executableFileIdentity(program.string()));
    EXPECT_EQ(executableFileIdentity((folder / "plain").string()), std::nullopt);
    // Folders carry execute bits too, as the right to search them, so the mode alone cannot
    // decide.
    EXPECT_EQ(executableFileIdentity(folder.string()), std::nullopt);  // a folder
    EXPECT_EQ(executableFileIdentity((folder / "missing").string()), std::nullopt);
    fs::remove_all(folder);
}

TEST(AutostartEntryTest, MarkerIsReadFromTheMainGroupOnly) {
    // Blanks around the key and the value and a carriage return are ignored, but both must
    // otherwise match exactly: True or a longer key does not count. Nor does a marker ahead of the
    // main group, in another group or in a comment.
    const struct {
        const char* text;
        bool own;
    } cases[] = {
        {"[Desktop Entry]\nExec=tallyglass\n", false},
        {"[Desktop Entry]\nX-Tallyglass-Autostart=true\n", true},
        {"[Desktop Entry]\r\n  X-Tallyglass-Autostart = true \r\n", true},
        {"[Desktop Entry]\nX-Tallyglass-Autostart=false\n", false},
        {"[Desktop Entry]\nX-Tallyglass-Autostart=True\n", false},
        {"[Desktop Entry]\nX-Tallyglass-AutostartX=true\n", false},
        {"[Desktop Entry]\n[Desktop Action x]\nX-Tallyglass-Autostart=true\n", false},
        {"X-Tallyglass-Autostart=true\n[Desktop Entry]\n", false},
        {"# X-Tallyglass-Autostart=true\n[Desktop Entry]\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isOwnAutostartEntry(c.text), c.own) << c.text;
    }
}

TEST(StartAtLoginTest, OnAndOffWriteAndRemoveOwnEntry) {
    MemoryAutostartFolder folder;
    StartAtLogin toggle(folder);
    EXPECT_EQ(toggle.state(), StartAtLoginState::off);
    EXPECT_EQ(toggle.setEnabled(true), StartAtLoginState::on);
    EXPECT_EQ(folder.entry, autostartEntryText());
    EXPECT_EQ(toggle.state(), StartAtLoginState::on);
    // Turning on again rewrites the entry, so an outdated own entry is brought up to date.
    folder.entry = "[Desktop Entry]\nExec=old\nX-Tallyglass-Autostart=true\n";
    EXPECT_EQ(toggle.setEnabled(true), StartAtLoginState::on);
    EXPECT_EQ(folder.entry, autostartEntryText());
    EXPECT_EQ(toggle.setEnabled(false), StartAtLoginState::off);
    EXPECT_EQ(folder.entry, std::nullopt);
    EXPECT_EQ(toggle.state(), StartAtLoginState::off);
    // Off when already off touches nothing.
    EXPECT_EQ(toggle.setEnabled(false), StartAtLoginState::off);
    // The one removal is from the first switch-off. A second call to remove would make this 2.
    EXPECT_EQ(folder.removes, 1);
}

TEST(StartAtLoginTest, OwnEntrySwitchedOffByTheDesktopCountsAsOff) {
    for (const char* switch_ : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        MemoryAutostartFolder folder;
        // The entry's text ends inside the main group, so the appended switch belongs to it. The
        // marker is still there, yet the state is off.
        folder.entry = autostartEntryText() + switch_ + "\n";
        StartAtLogin toggle(folder);
        EXPECT_EQ(toggle.state(), StartAtLoginState::off) << switch_;
        // Switching on writes a fresh entry that starts again.
        EXPECT_EQ(toggle.setEnabled(true), StartAtLoginState::on);
        EXPECT_EQ(folder.entry, autostartEntryText());
    }
    // To count, the switch needs the right value and the main group: Hidden=false or Hidden=true
    // in another group leaves the entry on.
    EXPECT_FALSE(isSwitchedOffEntry(autostartEntryText()));
    EXPECT_FALSE(isSwitchedOffEntry("[Desktop Entry]\nHidden=false\n"));
    EXPECT_FALSE(isSwitchedOffEntry("[Desktop Entry]\n[Other]\nHidden=true\n"));
}

TEST(StartAtLoginTest, UsersOwnEntryIsLeftAlone) {
    const std::string users =
        "[Desktop Entry]\nType=Application\nExec=tallyglass --poll-interval 60\n";
    // Both directions must be refused: on would overwrite the user's file and off would delete it.
    for (bool enabled : {true, false}) {
        MemoryAutostartFolder folder;
        folder.entry = users;
        StartAtLogin toggle(folder);
        EXPECT_EQ(toggle.state(), StartAtLoginState::userEntry);
        try {
            toggle.setEnabled(enabled);
            FAIL() << "expected StartAtLoginError";
        } catch (const StartAtLoginError& error) {
            EXPECT_EQ(error.description(),
                      "/home/u/.config/autostart/tallyglass.desktop was not written by "
                      "Tallyglass; it is left as it is.");
        }
        EXPECT_EQ(folder.entry, users);
        // Comparing the text would miss a rewrite with the same content; the counters do not.
        EXPECT_EQ(folder.writes + folder.removes, 0);
    }
}

TEST(StartAtLoginTest, FolderFailurePassesThrough) {
    MemoryAutostartFolder folder;
    folder.failWrites = true;
    StartAtLogin toggle(folder);
    EXPECT_THROW(toggle.setEnabled(true), SystemError);
    // The failed write left no entry, and the state follows the folder rather than the request.
    EXPECT_EQ(toggle.state(), StartAtLoginState::off);
}

TEST(AutostartFolderPathTest, FollowsTheXdgRules) {
    // XDG_CONFIG_HOME counts only when it is an absolute path; empty, relative or missing, it
    // gives way to .config below HOME.
    const struct {
        Environment environment;
        std::string path;
    } cases[] = {
        {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/autostart"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/autostart"},
        {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/autostart"},
        {{{"HOME", "/home/u"}}, "/home/u/.config/autostart"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostartFolderPath(c.environment), c.path);
    }
    // With HOME empty as well there is no folder to name, so the call throws instead of returning
    // a relative path.
    EXPECT_THROW(autostartFolderPath({{"HOME", ""}}), SystemError);
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        // mkdtemp replaces the X's in place, so it needs a string it may write to, and the real
        // name is known only after the call.
        std::string pattern = (fs::temp_directory_path() / "tallyglass-autostart-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        path_ = pattern;
    }
    // A test may have taken away write permission, and without it a folder's content cannot be
    // deleted. The rights therefore come back first, the outer folder's before the walk through
    // it. Cleaning up is best effort, so the error codes are dropped.
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, ignored);
        // The walk enters a folder on the step after visiting it, so the folder has its rights
        // back by then.
        for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, ignored);
        }
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A missing file gives an empty string, which no entry's text equals.
std::string fileText(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(XdgAutostartFolderTest, WritesReadsAndRemovesTheEntry) {
    TemporaryFolder temporary;
    // Neither config nor autostart exists yet: the state must read as off without them, and
    // switching on has to create both.
    const fs::path folderPath = temporary.path() / "config" / "autostart";
    XdgAutostartFolder folder(folderPath.string());
    StartAtLogin toggle(folder);

    EXPECT_EQ(toggle.state(), StartAtLoginState::off);
    EXPECT_EQ(toggle.setEnabled(true), StartAtLoginState::on);
    const fs::path entry = folderPath / "tallyglass.desktop";
    EXPECT_EQ(fileText(entry), autostartEntryText());
    // The full modes are compared, 0644 for the entry and 0700 for the created folder, so an extra
    // bit fails the test as well.
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(fs::status(folderPath).permissions(), fs::perms::owner_all);
    EXPECT_EQ(toggle.state(), StartAtLoginState::on);
    EXPECT_EQ(toggle.setEnabled(false), StartAtLoginState::off);
    EXPECT_FALSE(fs::exists(entry));
    // Nothing else is left behind in the folder.
    EXPECT_TRUE(fs::is_empty(folderPath));
}

TEST(XdgAutostartFolderTest, UsersFileSurvivesBothRequests) {
    TemporaryFolder temporary;
    const fs::path entry = temporary.path() / "tallyglass.desktop";
    const std::string users = "[Desktop Entry]\nExec=/opt/tallyglass/bin/tallyglass\n";
    std::ofstream(entry) << users;
    XdgAutostartFolder folder(temporary.path().string());
    StartAtLogin toggle(folder);
    EXPECT_EQ(toggle.state(), StartAtLoginState::userEntry);
    EXPECT_THROW(toggle.setEnabled(true), StartAtLoginError);
    EXPECT_THROW(toggle.setEnabled(false), StartAtLoginError);
    EXPECT_EQ(fileText(entry), users);
}

// Runs body in a child process that has given up root, where permissions bind; returns the text
// the body reports, or "crashed".
std::string inUnprivilegedChild(const std::function<std::string()>& body) {
    // Carries the report back. After the fork the child works on a copy of the memory, so nothing
    // it stores in a variable reaches the parent.
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        // The group goes first, since a process that has given up root may no longer change it.
        // Without root there is nothing to give up, and permissions bind already.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        const std::string text = body();
        // The child leaves through _exit, which runs no destructors. It thus neither deletes the
        // temporary folder the parent still uses nor goes on with the remaining tests.
        const ssize_t written = ::write(pipeEnds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[512];
    // Ends when no write end is open any more, which is why the parent has closed its own. Reading
    // comes before waitpid because a child with a report too long for the pipe would block in
    // write and never exit.
    for (ssize_t count; (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A signal or a nonzero exit status, such as 3 when root could not be given up or 4 for a
    // short write, turns into "crashed" even if some text has arrived.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "crashed";
}

TEST(XdgAutostartFolderTest, ReadOnlyFolderGivesAClearError) {
    TemporaryFolder temporary;
    const fs::path config = temporary.path() / "config";
    fs::create_directories(config / "autostart");
    // The temporary folder is reachable by the unprivileged child; the config is writable by
    // nobody.
    const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                          fs::perms::others_exec;
    // mkdtemp gives access to the owner alone. The search bit for others lets the child pass
    // through this folder, without the right to list it.
    fs::permissions(temporary.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(config, readOnly);
    fs::permissions(config / "autostart", readOnly);

    const std::string entryPath = (config / "autostart" / "tallyglass.desktop").string();
    const std::string report = inUnprivilegedChild([&] {
        XdgAutostartFolder folder((config / "autostart").string());
        StartAtLogin toggle(folder);
        try {
            toggle.setEnabled(true);
            // Reached only if nothing was thrown; the comparison below then fails with a word that
            // says why.
            return std::string("written");
        } catch (const Error& error) {
            // The state is asked for after the failure, in the same child: the folder can still be
            // searched, so a missing entry must read as off and not raise a second error.
            return error.description() + "|" +
                   (toggle.state() == StartAtLoginState::off ? "off" : "not off");
        }
    });
    EXPECT_EQ(report, "Could not write " + entryPath + ": Permission denied|off");

    // A config folder that does not exist yet and cannot be made names the folder.
    const std::string missing = (config / "autostart" / "deeper").string();
    const std::string created = inUnprivilegedChild([&] {
        XdgAutostartFolder folder(missing);
        try {
            StartAtLogin(folder).setEnabled(true);
            return std::string("written");
        } catch (const Error& error) {
            return error.description();
        }
    });
    // autostart exists but takes no new folders, so the step that fails is making "deeper", before
    // any entry is written. The message therefore says create and names that folder.
    EXPECT_EQ(created, "Could not create " + missing + ": Permission denied");
}

}  // namespace
}  // namespace tallyglass
