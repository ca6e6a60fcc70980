#include "appserver/CodexExecutableResolver.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <vector>

#include "appserver/AppServerMessages.h"
#include "appserver/ChildProcess.h"
#include "support/Text.h"

namespace tallyglass {
namespace {

constexpr const char* appBundleExecutable = "Contents/Resources/codex";

std::string joinPath(const std::string& directory, const std::string& component) {
    if (directory.empty()) {
        return component;
    }
    if (directory.back() == '/') {
        return directory + component;
    }
    return directory + "/" + component;
}

}  // namespace

std::string currentHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

CodexExecutableResolver::CodexExecutableResolver(std::optional<std::string> configuredPath,
                                                 bool includeFallbacks)
    : configuredPath(std::move(configuredPath)),
      commandPathProvider([] { return commandPath("codex"); }),
      fileIsExecutable(isExecutableFile),
      homeDirectory(currentHomeDirectory()),
      includeFallbacks(includeFallbacks),
      launchServicesAppURLProvider([]() -> std::optional<std::string> { return std::nullopt; }) {}

std::optional<CodexExecutable> CodexExecutableResolver::resolve() const {
    auto executable = [this](const std::string& path) {
        return fileIsExecutable && fileIsExecutable(path);
    };
    if (configuredPath) {
        std::string path = *configuredPath;
        // Only "~/..." is expanded; "~" alone and "~user" are taken as they are.
        if (path.rfind("~/", 0) == 0) {
            path = homeDirectory + path.substr(1);
        }
        if (executable(path)) {
            return CodexExecutable{path, "Configured"};
        }
    }
    if (!includeFallbacks) {
        return std::nullopt;
    }
    if (commandPathProvider) {
        if (auto path = commandPathProvider(); path && executable(*path)) {
            return CodexExecutable{*path, "PATH"};
        }
    }
    const std::string applications = "/Applications/Codex.app/Contents/Resources/codex";
    if (executable(applications)) {
        return CodexExecutable{applications, "/Applications"};
    }
    const std::string userApplications =
        joinPath(homeDirectory, "Applications/Codex.app/Contents/Resources/codex");
    if (executable(userApplications)) {
        return CodexExecutable{userApplications, "~/Applications"};
    }
    if (launchServicesAppURLProvider) {
        if (auto bundle = launchServicesAppURLProvider()) {
            std::string path = joinPath(*bundle, appBundleExecutable);
            if (executable(path)) {
                return CodexExecutable{path, "LaunchServices"};
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> CodexExecutableResolver::commandPath(const std::string& name) {
    try {
        ChildProcess::Options options;
        options.executable = "/usr/bin/env";
        options.arguments = {"bash", "-lc", "command -v " + name};
        options.input = ChildProcess::Stream::inherit;
        options.output = ChildProcess::Stream::pipe;
        options.error = ChildProcess::Stream::null;
        auto child = ChildProcess::spawn(options);
        auto output = child.takeOutput();
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t count = ::read(output.get(), buffer, sizeof buffer);
            if (count > 0) {
                text.append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                break;
            }
        }
        output.reset();
        if (child.wait() != 0 || !isValidUtf8(text)) {
            return std::nullopt;
        }
        auto path = trimmedWhiteSpace(text);
        if (path.empty()) {
            return std::nullopt;
        }
        return path;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tallyglass
