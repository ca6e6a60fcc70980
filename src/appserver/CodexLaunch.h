#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallyglass {

// The npm package's platform binary for this machine: its target triple and the package that
// carries it.
struct CodexPlatform {
    std::string_view targetTriple;  // "x86_64-unknown-linux-musl"
    std::string_view package;       // "@openai/codex-linux-x64"
};

// The platform of this build; nothing where the npm package has no binary for it.
std::optional<CodexPlatform> currentCodexPlatform();

// What the search for the native binary reads of the file system; tests point it at fake trees.
struct CodexPackageFiles {
    // The canonical path (links followed); nothing when it does not exist.
    std::function<std::optional<std::string>(const std::string&)> realPath;
    // A small file's whole text; nothing when it cannot be read or is larger than a package file.
    std::function<std::optional<std::string>(const std::string&)> readFile;
    std::function<bool(const std::string&)> isExecutable;

    static CodexPackageFiles system();
};

// The program to start in place of a resolved `codex`, and what to add to its environment.
struct CodexLaunch {
    std::string program;
    std::map<std::string, std::string> environment;

    friend bool operator==(const CodexLaunch&, const CodexLaunch&) = default;
};

// Where `path` is the npm package's node launcher (a link to or the file
// .../@openai/codex/bin/codex.js) in a layout known here, the platform binary the launcher would
// run with the variables it would set: CODEX_MANAGED_PACKAGE_ROOT and the package manager's
// marker. Nothing for anything else, which then runs as it is: a native binary, another
// launcher, a layout that is not recognised, a relative path.
std::optional<CodexLaunch> nativeCodexLaunch(const std::string& path, const CodexPlatform& platform,
                                             const CodexPackageFiles& files);

}  // namespace tallyglass
