/*
 * Builds package trees in a temporary folder and checks which native program and environment
 * nativeCodexLaunch derives from the path of the Codex launcher. Each row of layoutCases pairs a
 * name with a builder that writes files and links below a base folder and returns a Tree: the path
 * to ask about and the answer expected. The parameterized test puts every row through the same
 * checks. Two plain tests cover paths without a tree behind them and a fifo where the manifest
 * should be. The trees are real files because the lookup runs on CodexPackageFiles::system().
 */
#include "appserver/CodexLaunch.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "appserver/AppServerTestSupport.h"

namespace tallyglass {
namespace {

namespace fs = std::filesystem;

// vendorTree and the cases spell out the target and the package folder again, so a change here has
// to be made there too.
constexpr CodexPlatform kPlatform{"x86_64-unknown-linux-musl", "@openai/codex-linux-x64"};

const std::string kLauncherManifest =
    R"({"name": "@openai/codex", "version": "0.169.0", "bin": {"codex": "bin/codex.js"},)"
    R"( "type": "module"})";
// The version equals the one in kLauncherManifest and the target the one in kPlatform. The spacing
// matters as well: replaced() searches for pieces such as "layoutVersion": 1 exactly as written
// here.
const std::string kLayout =
    R"({"layoutVersion": 1, "version": "0.169.0", "target": "x86_64-unknown-linux-musl",)"
    R"( "variant": "codex", "entrypoint": "bin/codex", "resourcesDir": "codex-resources",)"
    R"( "pathDir": "codex-path"})";

// Missing parent folders are made first, so a case can name a deep path directly. The stream is a
// temporary that closes at the end of its statement, so the text is written before the mode
// changes.
void write(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    // An ofstream creates files without execute bits, so a program needs them added.
    if (executable) {
        ::chmod(path.c_str(), 0755);
    }
}

// The target is stored as given, and a relative one is resolved from the folder that holds the
// link. With "../lib/x" at base/usr/bin/codex, the link leads to base/usr/lib/x.
void link(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

// An installed launcher package at <nodeModules>/@openai/codex.
fs::path launcherPackage(const fs::path& nodeModules,
                         const std::string& manifest = kLauncherManifest) {
    const auto root = nodeModules / "@openai/codex";
    write(root / "package.json", manifest);
    write(root / "bin/codex.js", "#!/usr/bin/env node\n", true);
    return root;
}

// A platform package folder with its vendor tree; returns the native binary.
fs::path vendorTree(const fs::path& folder, const std::string& layout = kLayout,
                    bool executable = true) {
    const auto target = folder / "vendor/x86_64-unknown-linux-musl";
    write(target / "codex-package.json", layout);
    // Two literals, because a hex escape takes every hex digit after it: in "\x7fELF" the E would
    // become part of the number.
    write(target / "bin/codex",
          "\x7f"
          "ELF",
          executable);
    return target / "bin/codex";
}

// The package.json carries the launcher's own name and a version with a platform suffix,
// 0.169.0-linux-x64, while the layout file below vendor holds the plain 0.169.0.
fs::path platformPackage(const fs::path& folder, const std::string& layout = kLayout,
                         bool executable = true) {
    write(folder / "package.json", R"({"name": "@openai/codex", "version": "0.169.0-linux-x64"})");
    return vendorTree(folder, layout, executable);
}

// What a case has built and what it expects. A program without a value means the lookup must
// return nullopt, and the test then reads neither packageRoot nor marker.
struct Tree {
    fs::path resolved;                // the path the resolver found
    std::optional<fs::path> program;  // the expected native program
    fs::path packageRoot;
    // Name of the variable expected to be "1". The npm name is the default; the pnpm, Bun and Vite
    // Plus cases pass their own.
    std::string marker = "CODEX_MANAGED_BY_NPM";
};

// build runs inside the test, so no file is made before the test has its temporary folder. name
// ends up in the test's name, so it must be unique and free of spaces and punctuation.
struct LayoutCase {
    std::string name;
    std::function<Tree(const fs::path&)> build;
};

// Changes the first occurrence only. from must occur in text: otherwise find gives npos and
// replace throws std::out_of_range, so an outdated pattern stops the test instead of leaving the
// text as it was.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

const LayoutCase layoutCases[] = {
    {"NpmGlobalPrefix",
     [](const fs::path& base) {
         const auto modules = base / "usr/lib/node_modules";
         const auto root = launcherPackage(modules);
         const auto program = platformPackage(modules / "@openai/codex-linux-x64");
         // From base/usr/bin the target climbs to base/usr and then goes down to the codex.js just
         // written. The case asks about the link, so the lookup has to follow it to reach the
         // package.
         link("../lib/node_modules/@openai/codex/bin/codex.js", base / "usr/bin/codex");
         return Tree{base / "usr/bin/codex", program, root};
     }},
    {"NpmLocalBinFolder",
     [](const fs::path& base) {
         const auto modules = base / "project/node_modules";
         const auto root = launcherPackage(modules);
         const auto program = platformPackage(modules / "@openai/codex-linux-x64");
         link("../@openai/codex/bin/codex.js", modules / ".bin/codex");
         return Tree{modules / ".bin/codex", program, root};
     }},
    {"PlatformPackageNestedInTheLauncher",
     [](const fs::path& base) {
         const auto root = launcherPackage(base / "node_modules");
         // Here the platform package lies in the launcher's own node_modules and not beside the
         // launcher.
         const auto program = platformPackage(root / "node_modules/@openai/codex-linux-x64");
         return Tree{root / "bin/codex.js", program, root};
     }},
    {"VendorInsideTheLauncherPackage",
     [](const fs::path& base) {
         const auto root = launcherPackage(base / "node_modules");
         const auto program = vendorTree(root);
         return Tree{root / "bin/codex.js", program, root};
     }},
    {"Pnpm",
     [](const fs::path& base) {
         const auto store = base /
                            "pnpm/global/5/node_modules/.pnpm/@openai+codex@0.169.0/"
                            "node_modules";
         const auto root = launcherPackage(store);
         const auto program = platformPackage(store / "@openai/codex-linux-x64");
         const auto modules = base / "pnpm/global/5/node_modules";
         write(modules / ".modules.yaml", "layoutVersion: 5\n");
         // The second of two links in a row: pnpm/bin/codex leads into modules/@openai/codex,
         // which leads into the store. Only there does the platform package lie beside the
         // launcher.
         link("../.pnpm/@openai+codex@0.169.0/node_modules/@openai/codex",
              modules / "@openai/codex");
         link("../global/5/node_modules/@openai/codex/bin/codex.js", base / "pnpm/bin/codex");
         // The expected root is the folder in the store, not the link modules/@openai/codex, so
         // the links must be resolved before the root is reported.
         return Tree{base / "pnpm/bin/codex", program, fs::canonical(root),
                     "CODEX_MANAGED_BY_PNPM"};
     }},
    {"Bun",
     [](const fs::path& base) {
         const auto modules = base / ".bun/install/global/node_modules";
         const auto root = launcherPackage(modules);
         const auto program = platformPackage(modules / "@openai/codex-linux-x64");
         link("../install/global/node_modules/@openai/codex/bin/codex.js", base / ".bun/bin/codex");
         return Tree{base / ".bun/bin/codex", program, root, "CODEX_MANAGED_BY_BUN"};
     }},
    {"VitePlus",
     [](const fs::path& base) {
         const auto packages = base / "vp/packages";
         // The installId a1 is also the folder name in the path below; the two have to change
         // together.
         write(packages / "@openai/codex.json", R"({"name": "@openai/codex", "installId": "a1"})");
         const auto modules = packages / "@openai/codex/a1/lib/node_modules";
         const auto root = launcherPackage(modules);
         const auto program = platformPackage(modules / "@openai/codex-linux-x64");
         return Tree{root / "bin/codex.js", program, root, "CODEX_MANAGED_BY_VITE_PLUS"};
     }},
    // Run as they are.
    {"NativeBinaryItself",
     [](const fs::path& base) {
         // The platform package.json says @openai/codex too, so that name alone must not make the
         // binary count as a launcher.
         const auto program = platformPackage(base / "node_modules/@openai/codex-linux-x64");
         return Tree{program, std::nullopt, {}};
     }},
    {"AnotherLayoutVersion",
     [](const fs::path& base) {
         const auto modules = base / "node_modules";
         const auto root = launcherPackage(modules);
         platformPackage(modules / "@openai/codex-linux-x64",
                         replaced(kLayout, R"("layoutVersion": 1)", R"("layoutVersion": 2)"));
         return Tree{root / "bin/codex.js", std::nullopt, root};
     }},
    {"PlatformPackageOfAnotherVersion",
     [](const fs::path& base) {
         const auto modules = base / "node_modules";
         const auto root = launcherPackage(modules);
         // Only the layout file says 0.168.0; the package.json beside vendor still says
         // 0.169.0-linux-x64. The mismatch with the launcher's 0.169.0 is therefore found in the
         // layout.
         platformPackage(modules / "@openai/codex-linux-x64",
                         replaced(kLayout, R"("version": "0.169.0")", R"("version": "0.168.0")"));
         return Tree{root / "bin/codex.js", std::nullopt, root};
     }},
    {"NoPlatformPackage",
     [](const fs::path& base) {
         const auto root = launcherPackage(base / "node_modules");
         return Tree{root / "bin/codex.js", std::nullopt, root};
     }},
    {"BinaryNotExecutable",
     [](const fs::path& base) {
         const auto modules = base / "node_modules";
         const auto root = launcherPackage(modules);
         platformPackage(modules / "@openai/codex-linux-x64", kLayout, false);
         return Tree{root / "bin/codex.js", std::nullopt, root};
     }},
    {"AnotherPackageNamedCodex",
     [](const fs::path& base) {
         const auto modules = base / "node_modules";
         // The folder is still called @openai/codex and just the name in the manifest differs, so
         // the path alone must not decide.
         const auto root = launcherPackage(
             modules, replaced(kLauncherManifest, R"("@openai/codex")", R"("codex-fork")"));
         platformPackage(modules / "@openai/codex-linux-x64");
         return Tree{root / "bin/codex.js", std::nullopt, root};
     }},
    {"ManifestThatIsNoJson",
     [](const fs::path& base) {
         const auto modules = base / "node_modules";
         // Cut off after the first member: the right name is there, but the text does not parse.
         const auto root = launcherPackage(modules, "{\"name\": \"@openai/codex\",");
         platformPackage(modules / "@openai/codex-linux-x64");
         return Tree{root / "bin/codex.js", std::nullopt, root};
     }},
};

// GoogleTest finds this through the namespace of LayoutCase. Without it a failing case would be
// printed as raw bytes.
void PrintTo(const LayoutCase& layout, std::ostream* out) {
    *out << layout.name;
}

class CodexLaunchTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CodexLaunchTest, TheLauncherBecomesItsNativeProgramWithTheLaunchersVariables) {
    tallyglass::testing::TemporaryDirectory folder;
    // The temporary folder may itself lie behind a link. The package root is compared as text
    // below, so the base has to be canonical already.
    const auto base = fs::canonical(folder.path());
    const auto tree = GetParam().build(base);
    const auto launch =
        nativeCodexLaunch(tree.resolved.string(), kPlatform, CodexPackageFiles::system());
    if (!tree.program) {
        EXPECT_EQ(launch, std::nullopt);
        return;
    }
    ASSERT_TRUE(launch);
    EXPECT_EQ(fs::canonical(launch->program), fs::canonical(*tree.program));
    // The whole map is compared, so an extra variable, such as a second marker, fails the case
    // too.
    EXPECT_EQ(launch->environment,
              (std::map<std::string, std::string>{{"CODEX_MANAGED_PACKAGE_ROOT", tree.packageRoot},
                                                  {tree.marker, "1"}}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, CodexLaunchTest, ::testing::ValuesIn(layoutCases),
                         [](const auto& info) { return info.param.name; });

TEST(CodexLaunchPathTest, RelativeAndMissingPathsRunAsTheyAre) {
    const auto files = CodexPackageFiles::system();
    EXPECT_EQ(nativeCodexLaunch("node_modules/.bin/codex", kPlatform, files), std::nullopt);
    EXPECT_EQ(nativeCodexLaunch("", kPlatform, files), std::nullopt);
    EXPECT_EQ(nativeCodexLaunch("/nonexistent/@openai/codex/bin/codex.js", kPlatform, files),
              std::nullopt);
}

// Opening a fifo for reading normally blocks until a writer comes, and none does here. A lookup
// that waited would hang this test rather than fail it.
TEST(CodexLaunchPathTest, AFifoInPlaceOfAManifestIsNotWaitedOn) {
    tallyglass::testing::TemporaryDirectory folder;
    const auto root = folder.path() / "node_modules/@openai/codex";
    // Comes first because it also creates root, which mkfifo needs.
    write(root / "bin/codex.js", "", true);
    ASSERT_EQ(::mkfifo((root / "package.json").c_str(), 0600), 0);
    EXPECT_EQ(
        nativeCodexLaunch((root / "bin/codex.js").string(), kPlatform, CodexPackageFiles::system()),
        std::nullopt);
}

}  // namespace
}  // namespace tallyglass
