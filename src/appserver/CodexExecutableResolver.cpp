/*
 * Finds a codex program to run and says where it was found. resolve() tries the configured path
 * first and, if fallbacks are allowed, goes on to fallback(), which walks PATH, asks a login shell
 * through commandPath(), then looks in folders under the home directory, the nvm versions and two
 * system folders. The first path that passes the executable test wins. The lookups are function
 * members that the constructor points at the real system, and an empty one makes its step find
 * nothing.
 */
#include "appserver/CodexExecutableResolver.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "appserver/AppServerMessages.h"
#include "appserver/ChildProcess.h"
#include "support/Error.h"
#include "support/Logging.h"
#include "support/Text.h"
#include "text/Catalogue.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using ErrorCode = boost::system::error_code;
// Makes awaited operations return their error code as a value instead of throwing. The lookup
// needs this because its read normally ends with an end-of-file error.
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

// "command -v" prints one line; more than this is no path.
constexpr std::size_t maxLookupOutputBytes = 64 * 1024;

// The login shell with its output pipe and exit watch. Shared with the deadline's handler, which
// may run after the lookup has ended.
struct LookupShell {
    // Members initialise in declaration order, so process owns the child before the descriptors
    // are made; if one of those throws, its destructor still ends the shell.
    LookupShell(const asio::any_io_executor& executor, ChildProcess&& child)
        : process(std::move(child)),
          output(executor, process.takeOutput().release()),
          exitWatch(executor, duplicatePidfd(process.pidfd())),
          deadline(executor) {}

    // A stream_descriptor closes its descriptor when destroyed, and process keeps using its own
    // pidfd, so the watch gets a copy. The copy is close-on-exec to keep it out of programs
    // started later.
    static int duplicatePidfd(int pidfd) {
        int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            throw SystemError(errno);
        }
        return copy;
    }

    ChildProcess process;  // destroyed last: kills and reaps the group if it still runs
    Descriptor output;
    Descriptor exitWatch;
    asio::steady_timer deadline;
    // Set once the shell has been reaped; from then on the deadline's handler must not signal the
    // group, whose id the system may reuse.
    bool finished = false;
    bool timedOut = false;
};

// Adds a slash only where one is needed: "/usr/bin" and "/usr/bin/" both give "/usr/bin/codex". An
// empty directory gives the bare component.
std::string joinPath(const std::string& directory, const std::string& component) {
    if (directory.empty()) {
        return component;
    }
    if (directory.back() == '/') {
        return directory + component;
    }
    return directory + "/" + component;
}

std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads keep this from throwing on a missing or unreadable directory: the
    // result is then empty, or holds the names read before the failure. The order is unspecified,
    // so callers sort.
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// "v20.11.1" as its numbers; nothing for a name that is not a version.
std::optional<std::vector<unsigned long>> nodeVersion(std::string_view name) {
    if (name.empty() || name.front() != 'v') {
        return std::nullopt;
    }
    name.remove_prefix(1);
    std::vector<unsigned long> numbers;
    for (;;) {
        unsigned long number = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
        // Rejects a part without digits, as in "v20." or "v.1", and a number too large for
        // unsigned long.
        if (error != std::errc() || end == name.data()) {
            return std::nullopt;
        }
        numbers.push_back(number);
        name.remove_prefix(static_cast<std::size_t>(end - name.data()));
        if (name.empty()) {
            return numbers;
        }
        // Only a dot may follow a number, so "v20-rc" is no version. "v20.11.1" passes here twice
        // and ends above as {20, 11, 1}.
        if (name.front() != '.') {
            return std::nullopt;
        }
        name.remove_prefix(1);
    }
}

}  // namespace

// An empty HOME counts as unset; the password database is asked next, and "/" is the last resort.
std::string currentHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
    // pw_dir points into buffer and is copied into the returned string before buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

// stat follows symbolic links, so a link to a program passes. The regular-file test is needed
// because directories usually carry the execute bit too.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Makes the same tests as isExecutableFile, in the same order, and words the first that fails;
// nullopt means the path can be run.
std::optional<Catalogue::Worded> executableFileProblem(const std::string& path) {
    const auto reason = [](const char* english) { return Catalogue::worded(english, {}); };
    if (path.empty()) {
        // TRANSLATORS: why a configured Codex path cannot be run; the sentence around it reads
        // "Codex was not found at the configured path "{path}": {reason}.".
        return reason(Catalogue::marked("the path is empty"));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        if (error == ENOENT) {
            return reason(Catalogue::marked("no such file"));
        }
        // The system's own words: English for the log, in the user's language for the user.
        const auto lowered = [](std::string text) {
            // The text lands in the middle of a sentence, so "Permission denied" becomes
            // "permission denied". The cast matters because tolower is undefined for negative char
            // values.
            if (!text.empty()) {
                text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
            }
            return text;
        };
        const SystemError failure(error);
        return Catalogue::Worded{lowered(failure.description()), lowered(failure.shownText())};
    }
    if (S_ISDIR(info.st_mode)) {
        return reason(Catalogue::marked("it is a directory"));
    }
    if (!S_ISREG(info.st_mode)) {
        return reason(Catalogue::marked("it is not a regular file"));
    }
    if (::access(path.c_str(), X_OK) != 0) {
        return reason(Catalogue::marked("it is not executable"));
    }
    return std::nullopt;
}

// The home directory is read once here, while environment variables are read anew at each lookup.
CodexExecutableResolver::CodexExecutableResolver(std::optional<std::string> configuredPath,
                                                 bool includeFallbacks)
    : configuredPath(std::move(configuredPath)),
      commandPathProvider([] { return commandPath("codex"); }),
      fileIsExecutable(isExecutableFile),
      environmentVariable([](const std::string& name) -> std::optional<std::string> {
          const char* value = std::getenv(name.c_str());
          return value ? std::optional<std::string>(value) : std::nullopt;
      }),
      directoryEntries(listDirectory),
      homeDirectory(currentHomeDirectory()),
      includeFallbacks(includeFallbacks) {}

// Compares part by part as numbers, so v9.1.0 is older than v10.0.0, which plain string order
// would reverse. A name that is no version is older than every version, and two such names compare
// as strings. This keeps the strict ordering std::sort requires.
bool isOlderNodeVersion(const std::string& a, const std::string& b) {
    const auto left = nodeVersion(a);
    const auto right = nodeVersion(b);
    if (!left || !right) {
        return !left && (right || a < b);
    }
    return *left < *right;
}

std::optional<std::string> CodexExecutableResolver::configuredExecutablePath() const {
    if (!configuredPath) {
        return std::nullopt;
    }
    // Only "~/..." is expanded; "~" alone and "~user" are taken as they are.
    if (configuredPath->rfind("~/", 0) == 0) {
        // Dropping only the tilde keeps the slash: "~/bin/codex" with home "/home/u" becomes
        // "/home/u/bin/codex".
        return homeDirectory + configuredPath->substr(1);
    }
    return configuredPath;
}

// The coroutine works through this across its suspensions, so the resolver must outlive the
// awaited call.
asio::awaitable<std::optional<CodexExecutable>> CodexExecutableResolver::resolve() const {
    auto executable = [this](const std::string& path) {
        return fileIsExecutable && fileIsExecutable(path);
    };
    std::optional<std::string> configured;
    if (auto expanded = configuredExecutablePath()) {
        std::string path = std::move(*expanded);
        if (executable(path)) {
            co_return CodexExecutable{path, "Configured"};
        }
        // Remembered for the warning below, which is logged only when a fallback stands in for the
        // configured path. When nothing is found, the caller just gets nullopt.
        configured = path;
    }
    if (!includeFallbacks) {
        co_return std::nullopt;
    }
    auto found = co_await fallback();
    if (found && configured) {
        logger("CodexExecutableResolver")
            ->warn("The configured Codex path {} is not an executable file; using {} ({})",
                   *configured, found->path, found->source);
    }
    co_return found;
}

asio::awaitable<std::optional<CodexExecutable>> CodexExecutableResolver::fallback() const {
    auto executable = [this](const std::string& path) {
        return fileIsExecutable && fileIsExecutable(path);
    };
    if (environmentVariable) {
        if (auto search = environmentVariable("PATH")) {
            std::string_view entries(*search);
            while (!entries.empty()) {
                // Without a further colon, substr takes the rest and the view is emptied, which
                // ends the loop. "/usr/bin:bin:/opt/x" yields "/usr/bin", then "bin", which is
                // skipped, then "/opt/x".
                const auto colon = entries.find(':');
                const auto entry = entries.substr(0, colon);
                entries.remove_prefix(colon == std::string_view::npos ? entries.size() : colon + 1);
                // Empty and relative entries would name places relative to wherever the program
                // was started; they are passed over.
                if (entry.empty() || entry.front() != '/') {
                    continue;
                }
                const auto path = joinPath(std::string(entry), "codex");
                if (executable(path)) {
                    co_return CodexExecutable{path, "PATH"};
                }
            }
        }
    }
    // Comes after PATH because it starts a process and may take until its time limit; it can find
    // directories that only the login profile adds. `command -v` may also print an alias or
    // function name, so the answer has to pass the file test.
    if (commandPathProvider) {
        auto path = co_await commandPathProvider();
        if (path && executable(*path)) {
            co_return CodexExecutable{*path, "Login shell"};
        }
    }
    for (const char* folder : {".local/bin", ".npm-global/bin", ".volta/bin", ".bun/bin"}) {
        const auto path = joinPath(joinPath(homeDirectory, folder), "codex");
        if (executable(path)) {
            co_return CodexExecutable{path, std::string("~/") + folder};
        }
    }
    const auto nvmVersions = joinPath(homeDirectory, ".nvm/versions/node");
    auto versions = directoryEntries ? directoryEntries(nvmVersions) : std::vector<std::string>{};
    // The swapped arguments sort newest first: v20.11.1, v9.0.0, then names that are not versions.
    // A version without codex in its bin folder is passed over for the next older one.
    std::sort(versions.begin(), versions.end(),
              [](const auto& a, const auto& b) { return isOlderNodeVersion(b, a); });
    for (const auto& version : versions) {
        const auto path = joinPath(nvmVersions, version + "/bin/codex");
        if (executable(path)) {
            co_return CodexExecutable{path, "~/.nvm"};
        }
    }
    for (const char* folder : {"/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin"}) {
        const auto path = joinPath(folder, "codex");
        if (executable(path)) {
            co_return CodexExecutable{path, folder};
        }
    }
    co_return std::nullopt;
}

// Asks a bash login shell where name is. A failed launch, a passed time limit, a non-zero exit,
// invalid UTF-8 and blank output all come back as nullopt.
asio::awaitable<std::optional<std::string>> CodexExecutableResolver::commandPath(
    std::string name, std::chrono::milliseconds timeLimit) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<LookupShell> shell;
    try {
        ChildProcess::Options options;
        options.executable = "/usr/bin/env";
        options.arguments = {"bash", "-lc", "command -v " + name};
        // A profile that reads its input must not take the terminal (or wait on it).
        options.input = ChildProcess::Stream::null;
        options.output = ChildProcess::Stream::pipe;
        options.error = ChildProcess::Stream::null;
        // Lets signalGroup reach programs the profile started as well as the shell; one of them
        // could otherwise hold the output pipe open and keep the read from ending.
        options.ownProcessGroup = true;
        shell = std::make_shared<LookupShell>(executor, ChildProcess::spawn(options));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }

    // At the limit the shell and what it started are killed: the pipe ends, the exit comes.
    shell->deadline.expires_after(timeLimit);
    shell->deadline.async_wait([shell](const ErrorCode& error) {
        // Cancelling the timer arrives as an error. A handler already queued when cancel() is
        // called arrives without one, which is why finished is tested too.
        if (!error && !shell->finished) {
            shell->timedOut = true;
            shell->process.signalGroup(SIGKILL);
        }
    });
    std::string text;
    // Ends when the last writer closes the pipe or when the cap is reached, whichever comes first.
    co_await asio::async_read(shell->output, asio::dynamic_buffer(text, maxLookupOutputBytes),
                              tupled);
    // At the cap nobody reads any more, so a shell still writing could block on a full pipe and
    // not exit until the deadline.
    if (text.size() >= maxLookupOutputBytes) {
        shell->process.signalGroup(SIGKILL);
    }
    // A pidfd turns readable when its process ends, so the reap that follows finds an exit status
    // ready.
    co_await shell->exitWatch.async_wait(Descriptor::wait_read, tupled);
    const auto status = shell->process.tryReap();
    shell->finished = true;
    shell->deadline.cancel();

    // Tested before the status so that a lookup cut off by the limit is logged rather than passing
    // for a command that was not found.
    if (shell->timedOut) {
        logger("CodexExecutableResolver")
            ->warn("The login shell gave no answer for {} within {} ms; it was stopped", name,
                   timeLimit.count());
        co_return std::nullopt;
    }
    if (status != 0 || !isValidUtf8(text)) {
        co_return std::nullopt;
    }
    // Removes the newline that `command -v` prints after the path.
    auto path = trimmedWhiteSpace(text);
    if (path.empty()) {
        co_return std::nullopt;
    }
    co_return path;
}

}  // namespace tallyglass
