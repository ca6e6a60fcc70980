#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tallyglass {

// Where the Codex executable was found: its path and one of the labels "Configured", "PATH",
// "/Applications", "~/Applications", "LaunchServices".
struct CodexExecutable {
    std::string path;
    std::string source;

    friend bool operator==(const CodexExecutable&, const CodexExecutable&) = default;
};

// Tries a fixed list of candidate locations and returns the first executable file. A plain value:
// every contact with the system goes through the members below, which tests replace.
struct CodexExecutableResolver {
    std::optional<std::string> configuredPath;
    // The login-shell lookup; default commandPath("codex").
    std::function<std::optional<std::string>()> commandPathProvider;
    // Default: a regular file (after following links) that access(X_OK) allows.
    std::function<bool(const std::string&)> fileIsExecutable;
    // Default: $HOME, else the passwd entry of the current user.
    std::string homeDirectory;
    bool includeFallbacks = true;
    // The installed application bundle; Linux has no such registry, so the default returns nothing.
    std::function<std::optional<std::string>()> launchServicesAppURLProvider;

    explicit CodexExecutableResolver(std::optional<std::string> configuredPath,
                                     bool includeFallbacks = true);

    // Runs the whole search again on every call; blocks while the login shell runs.
    std::optional<CodexExecutable> resolve() const;

    // "/usr/bin/env bash -lc 'command -v <name>'": the trimmed output when the shell exits with 0
    // and prints something that is UTF-8, else nothing. Never fails.
    static std::optional<std::string> commandPath(const std::string& name);
};

// The current user's home directory: $HOME when set and not empty, else the passwd entry.
std::string currentHomeDirectory();

// The platform's executable-file test used by the resolver by default.
bool isExecutableFile(const std::string& path);

}  // namespace tallyglass
