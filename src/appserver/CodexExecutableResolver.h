#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "text/Catalogue.h"

namespace tallyglass {

// Where the Codex executable was found: its path and a label for the place, one of "Configured",
// "PATH", "Login shell", "~/.local/bin", "~/.npm-global/bin", "~/.volta/bin", "~/.bun/bin",
// "~/.nvm", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin".
struct CodexExecutable {
    std::string path;
    std::string source;

    friend bool operator==(const CodexExecutable&, const CodexExecutable&) = default;
};

// Tries a fixed list of candidate locations and returns the first executable file. A plain value:
// every contact with the system goes through the members below, which tests replace.
//
// The candidates, in order: the configured path ("~/" expanded); with fallbacks, the entries of
// the program's own PATH (no child process: a tray started by the session and a status-bar module
// inherit the session's PATH); the login shell's "command -v codex"; then the places the usual
// installers use, per user and system-wide, with the newest nvm-managed Node first among its
// versions.
struct CodexExecutableResolver {
    using CommandLookup = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

    // How long the login shell may take before it is killed and counts as "not found".
    static constexpr std::chrono::milliseconds loginShellTimeLimit{5000};

    std::optional<std::string> configuredPath;
    // The login-shell lookup, run on the caller's executor; default commandPath("codex").
    CommandLookup commandPathProvider;
    // Default: a regular file (after following links) that access(X_OK) allows.
    std::function<bool(const std::string&)> fileIsExecutable;
    // Default: the running program's environment (getenv).
    std::function<std::optional<std::string>(const std::string&)> environmentVariable;
    // The names in a directory, nothing when it cannot be listed. Default: the file system.
    std::function<std::vector<std::string>(const std::string&)> directoryEntries;
    // Default: $HOME, else the passwd entry of the current user.
    std::string homeDirectory;
    bool includeFallbacks = true;

    explicit CodexExecutableResolver(std::optional<std::string> configuredPath,
                                     bool includeFallbacks = true);

    // Runs the whole search again on every call. Suspends (never blocks) while the login shell
    // runs; the resolver must outlive the call. A configured path that is no executable file,
    // passed over for a fallback, is logged as a warning.
    boost::asio::awaitable<std::optional<CodexExecutable>> resolve() const;
    // The configured path as resolve() tries it ("~/" expanded); nothing when none is configured.
    std::optional<std::string> configuredExecutablePath() const;

    // "/usr/bin/env bash -lc 'command -v <name>'" as a child in a process group of its own, on
    // the caller's executor: the trimmed output when the shell exits with 0 within the time limit
    // and prints something that is UTF-8, else nothing. A shell still running at the limit is
    // killed with what it started. Never fails.
    static boost::asio::awaitable<std::optional<std::string>> commandPath(
        std::string name, std::chrono::milliseconds timeLimit = loginShellTimeLimit);

private:
    boost::asio::awaitable<std::optional<CodexExecutable>> fallback() const;
};

// Orders nvm's version folders ("v20.11.1"): true when a is older than b, comparing the numbers
// as numbers; a name that is no version is older than any version.
bool isOlderNodeVersion(const std::string& a, const std::string& b);

// The current user's home directory: $HOME when set and not empty, else the passwd entry.
std::string currentHomeDirectory();

// The platform's executable-file test used by the resolver by default.
bool isExecutableFile(const std::string& path);
// Why the path is no executable file, as the end of a sentence: "no such file", "it is a
// directory", "it is not executable", "it is not a regular file", or the system's text;
// nothing when it is one.
std::optional<Catalogue::Worded> executableFileProblem(const std::string& path);

}  // namespace tallyglass
