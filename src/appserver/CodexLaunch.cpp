/*
 * Works out how to run codex's native binary directly instead of through its node launcher.
 * nativeCodexLaunch() follows a path to the launcher script, checks the package around it, finds
 * the platform package and checks that one's layout too, then returns the binary with the
 * variables to add. A check that does not hold ends the search with nothing, so there is no
 * partial result. File access goes through the functions in CodexPackageFiles; the path helpers
 * only cut and join text.
 */
#include "appserver/CodexLaunch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "appserver/CodexExecutableResolver.h"

namespace tallyglass {
namespace {

namespace json = boost::json;

// Package metadata files are a few kilobytes; anything far larger is not one.
constexpr std::size_t maxPackageFileBytes = 1024 * 1024;

// Works on the text alone: "/usr/bin" gives "/usr", "/usr" gives "/", and a bare name gives ".".
// Both "/" and "." are their own parents, so a loop that climbs with this function must stop at
// them or it never ends.
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& directory, std::string_view component) {
    // An empty component leaves the directory without a trailing slash; isVitePlusOwned() relies
    // on this for an empty install id.
    if (component.empty()) {
        return directory;
    }
    return (directory.empty() || directory.back() == '/' ? directory : directory + "/") +
           std::string(component);
}

std::optional<json::object> readObject(const CodexPackageFiles& files, const std::string& path) {
    auto text = files.readFile(path);
    if (!text) {
        return std::nullopt;
    }
    boost::system::error_code error;
    // This overload reports malformed text through the code instead of throwing, so a damaged
    // file, a missing one and one that holds no object all look the same to the caller.
    auto value = json::parse(*text, error);
    if (error || !value.is_object()) {
        return std::nullopt;
    }
    return std::move(value.as_object());
}

// A member of another type counts as absent. As an empty optional differs from any text, a
// caller's single != test covers a missing member, a wrong type and a wrong value.
std::optional<std::string> stringMember(const json::object& object, std::string_view key) {
    if (auto* member = object.if_contains(key); member && member->is_string()) {
        return std::string(member->as_string());
    }
    return std::nullopt;
}

// Only path is resolved here. packageRoot must already be canonical, or the comparison fails for
// the same folder.
bool sameRealPath(const CodexPackageFiles& files, const std::string& path,
                  const std::string& packageRoot) {
    auto real = files.realPath(path);
    return real && *real == packageRoot;
}

// The launcher's package-manager tests that look at the file system. Its tests of npm's own
// variables never match: the child's environment does not pass them on.
bool isPnpmOwned(const CodexPackageFiles& files, const std::string& nodeModules,
                 const std::string& packageRoot) {
    // realPath serves as the existence test for the metadata file; the second test makes sure the
    // folder's package is this one and not another copy.
    return files.realPath(joined(nodeModules, ".modules.yaml")) &&
           sameRealPath(files, joined(nodeModules, "@openai/codex"), packageRoot);
}

bool isVitePlusOwned(const CodexPackageFiles& files, const std::string& packages,
                     const std::string& packageRoot) {
    if (nameOf(packages) != "packages") {
        return false;
    }
    auto metadata = readObject(files, joined(packages, "@openai/codex.json"));
    if (!metadata || stringMember(*metadata, "name") != "@openai/codex") {
        return false;
    }
    const auto installId = stringMember(*metadata, "installId").value_or("");
    // An id that starts with '#' is part of the folder's name, any other is a folder below it:
    // "#1" gives "@openai/codex#1", "1" gives "@openai/codex/1", and an empty id gives
    // "@openai/codex" itself.
    const auto installDir = installId.rfind('#', 0) == 0
                                ? joined(packages, "@openai/codex" + installId)
                                : joined(joined(packages, "@openai/codex"), installId);
    for (const auto& nodeModules :
         {joined(installDir, "lib/node_modules"), joined(installDir, "node_modules")}) {
        // The metadata names an installation, but it counts only if that leads to the very package
        // being launched.
        if (sameRealPath(files, joined(nodeModules, "@openai/codex"), packageRoot)) {
            return true;
        }
    }
    return false;
}

std::string_view packageManagerMarker(const CodexPackageFiles& files,
                                      const std::string& packageRoot,
                                      const std::string& entrypointDir) {
    // The launcher may be reached through a link far from its package, so the search climbs from
    // both folders. The set drops a duplicate start and orders the two as text, not as they are
    // written here. The returned views refer to string literals and stay valid.
    for (const auto& start : std::set<std::string>{packageRoot, entrypointDir}) {
        // The nearest folder with a match wins, and within one folder Vite Plus is tested before
        // pnpm. The loop stops short of "/", whose node_modules is tested after it.
        for (auto current = start; current != "/" && current != "."; current = parentOf(current)) {
            if (isVitePlusOwned(files, current, packageRoot)) {
                return "CODEX_MANAGED_BY_VITE_PLUS";
            }
            if (isPnpmOwned(files, joined(current, "node_modules"), packageRoot)) {
                return "CODEX_MANAGED_BY_PNPM";
            }
        }
        if (isPnpmOwned(files, "/node_modules", packageRoot)) {
            return "CODEX_MANAGED_BY_PNPM";
        }
    }
    if (joined(packageRoot, "bin").find(".bun/install/global") != std::string::npos) {
        return "CODEX_MANAGED_BY_BUN";
    }
    // The answer when no other test matched, not the outcome of a test for npm.
    return "CODEX_MANAGED_BY_NPM";
}

// Node's module search from the launcher's folder: node_modules in it and in each folder above,
// skipping folders that are node_modules themselves. The found package's real folder.
std::optional<std::string> platformPackageFolder(const CodexPackageFiles& files,
                                                 const std::string& from,
                                                 std::string_view package) {
    for (auto current = from;; current = parentOf(current)) {
        // From "/p/node_modules/@openai/codex/bin" the search looks below bin, codex and @openai,
        // skips "/p/node_modules" itself, and then looks in "/p/node_modules" as the child of
        // "/p". A copy nested in the package is therefore found before one beside it.
        if (nameOf(current) != "node_modules") {
            const auto manifest =
                joined(joined(current == "/" ? "" : current, "node_modules"), package) +
                "/package.json";
            // A folder without package.json does not count. Resolving the manifest follows links,
            // so the result is where the package really lies.
            if (auto real = files.realPath(manifest)) {
                return parentOf(*real);
            }
        }
        if (current == "/" || current == ".") {
            return std::nullopt;
        }
    }
}

}  // namespace

// The choice is made when compiling, by the architecture built for, not by asking the running
// machine.
std::optional<CodexPlatform> currentCodexPlatform() {
#if defined(__x86_64__)
    return CodexPlatform{"x86_64-unknown-linux-musl", "@openai/codex-linux-x64"};
#elif defined(__aarch64__)
    return CodexPlatform{"aarch64-unknown-linux-musl", "@openai/codex-linux-arm64"};
#else
    return std::nullopt;
#endif
}

CodexPackageFiles CodexPackageFiles::system() {
    CodexPackageFiles files;
    files.realPath = [](const std::string& path) -> std::optional<std::string> {
        // Given a null buffer, realpath allocates the result with malloc, so it has to be released
        // with free.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
        if (!real) {
            return std::nullopt;
        }
        return std::string(real.get());
    };
    files.readFile = [](const std::string& path) -> std::optional<std::string> {
        // Never blocks on a FIFO or a device put in the package's place.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            return std::nullopt;
        }
        std::string text;
        struct stat info {};
        // The size and type are asked of the open descriptor, so they belong to the file that is
        // then read, even if the path is replaced meanwhile.
        bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                  static_cast<std::size_t>(info.st_size) <= maxPackageFileBytes;
        char buffer[16384];
        // The file can grow after the size test, so the limit is checked again after each chunk. A
        // read error clears ok, and text read up to then is never returned.
        while (ok) {
            const auto count = ::read(fd, buffer, sizeof buffer);
            if (count <= 0) {
                ok = count == 0;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(count));
            ok = text.size() <= maxPackageFileBytes;
        }
        ::close(fd);
        return ok ? std::optional<std::string>(std::move(text)) : std::nullopt;
    };
    files.isExecutable = isExecutableFile;
    return files;
}

std::optional<CodexLaunch> nativeCodexLaunch(const std::string& path, const CodexPlatform& platform,
                                             const CodexPackageFiles& files) {
    // The launcher names its folders after its own real path; a relative one would resolve
    // against the child's working folder instead of ours.
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    const auto script = files.realPath(path);
    // For example "/usr/local/bin/codex" may link to
    // "/usr/local/lib/node_modules/@openai/codex/bin/codex.js"; the package root is then the
    // "codex" folder two levels above the script.
    if (!script || nameOf(*script) != "codex.js" || nameOf(parentOf(*script)) != "bin") {
        return std::nullopt;
    }
    const auto launcherDir = parentOf(*script);
    const auto packageRoot = files.realPath(parentOf(launcherDir));
    if (!packageRoot || nameOf(*packageRoot) != "codex" ||
        nameOf(parentOf(*packageRoot)) != "@openai") {
        return std::nullopt;
    }
    const auto manifest = readObject(files, joined(*packageRoot, "package.json"));
    if (!manifest || stringMember(*manifest, "name") != "@openai/codex") {
        return std::nullopt;
    }
    const auto version = stringMember(*manifest, "version");
    const auto* bin = manifest->if_contains("bin");
    // Only the object form of "bin" is accepted; a manifest that gives it as a plain string is not
    // recognised.
    if (!version || !bin || !bin->is_object() ||
        stringMember(bin->as_object(), "codex") != "bin/codex.js") {
        return std::nullopt;
    }

    // Without a separate platform package, the vendor folder is looked for in the launcher's own
    // package.
    const auto platformFolder = platformPackageFolder(files, launcherDir, platform.package);
    const auto vendor = joined(platformFolder.value_or(*packageRoot), "vendor");
    const auto target = joined(vendor, platform.targetTriple);
    // The platform package describes its layout; only the one known here is run directly, and
    // only when it belongs to this very launcher.
    const auto layout = readObject(files, joined(target, "codex-package.json"));
    if (!layout) {
        return std::nullopt;
    }
    const auto* layoutVersion = layout->if_contains("layoutVersion");
    // The kind is tested before as_int64() is called. JSON's 1 is read as an integer but 1.0 as a
    // double, so the latter is refused. The version must equal the launcher's, text for text.
    if (!layoutVersion || !layoutVersion->is_int64() || layoutVersion->as_int64() != 1 ||
        stringMember(*layout, "version") != version ||
        stringMember(*layout, "target") != std::string(platform.targetTriple) ||
        stringMember(*layout, "entrypoint") != "bin/codex") {
        return std::nullopt;
    }
    const auto binary = joined(target, "bin/codex");
    if (!files.isExecutable(binary)) {
        return std::nullopt;
    }

    CodexLaunch launch;
    launch.program = binary;
    launch.environment.emplace("CODEX_MANAGED_PACKAGE_ROOT", *packageRoot);
    // parentOf(path) is the folder of the path as given, before links are followed, which gives
    // the marker search its second start.
    launch.environment.emplace(packageManagerMarker(files, *packageRoot, parentOf(path)), "1");
    return launch;
}

}  // namespace tallyglass
