#include "text/Catalogue.h"

#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "support/RunningProgram.h"

namespace tallyglass::Catalogue {
namespace {

constexpr const char* domain = "tallyglass";

bool holdsCatalogues(const std::filesystem::path& directory) {
    std::error_code error;
    return std::filesystem::exists(directory / "de" / "LC_MESSAGES" / "tallyglass.mo", error);
}

std::filesystem::path executableDirectory() {
    const std::string executable = runningProgramPath();
    return executable.empty() ? std::filesystem::path()
                              : std::filesystem::path(executable).parent_path();
}

}  // namespace

std::string localeDirectory() {
    if (const char* overridden = std::getenv("TALLYGLASS_LOCALEDIR");
        overridden != nullptr && *overridden != '\0') {
        return overridden;
    }
    // A relocated install (an unpacked package, a prefix chosen at install time) keeps its
    // catalogues under the same prefix as its programs: bin/ or libexec/tallyglass/.
    const auto programs = executableDirectory();
    auto directory = programs;
    for (int up = 0; up < 2 && !directory.empty() && directory.has_parent_path(); ++up) {
        directory = directory.parent_path();
        const auto beside = directory / "share" / "locale";
        if (holdsCatalogues(beside)) {
            return beside.string();
        }
    }
    // A program run from the build tree: the catalogues the build compiles, at a path fixed at
    // build time from the folder the programs are built in.
    if (!programs.empty()) {
        const auto built = (programs / TALLYGLASS_BUILD_LOCALEDIR_FROM_PROGRAMS).lexically_normal();
        if (holdsCatalogues(built)) {
            return built.string();
        }
    }
    return TALLYGLASS_INSTALLED_LOCALEDIR;
}

void initialise() {
    // Only the message and character categories: numbers and the json output keep the C locale.
    std::setlocale(LC_MESSAGES, "");
    std::setlocale(LC_CTYPE, "");
    bindtextdomain(domain, localeDirectory().c_str());
    bind_textdomain_codeset(domain, "UTF-8");
    textdomain(domain);
}

bool hasTranslation() {
    // The empty text translates to the catalogue's header, and stays empty without a catalogue.
    return *dgettext(domain, "") != '\0';
}

std::string tr(const char* english) {
    return dgettext(domain, english);
}

std::string trn(const char* singular, const char* plural, std::uint64_t count) {
    return dngettext(domain, singular, plural, static_cast<unsigned long>(count));
}

std::string format(std::string_view pattern, std::initializer_list<Argument> arguments) {
    std::string text;
    text.reserve(pattern.size());
    std::size_t at = 0;
    while (at < pattern.size()) {
        const char c = pattern[at];
        if (c == '{' && at + 1 < pattern.size() && pattern[at + 1] == '{') {
            text += '{';
            at += 2;
            continue;
        }
        if (c == '}' && at + 1 < pattern.size() && pattern[at + 1] == '}') {
            text += '}';
            at += 2;
            continue;
        }
        if (c == '{') {
            const auto end = pattern.find('}', at);
            if (end != std::string_view::npos) {
                const auto name = pattern.substr(at + 1, end - at - 1);
                bool found = false;
                for (const auto& [key, value] : arguments) {
                    if (key == name) {
                        text += value;
                        found = true;
                        break;
                    }
                }
                if (found) {
                    at = end + 1;
                    continue;
                }
            }
        }
        text += c;
        ++at;
    }
    return text;
}

Worded worded(const char* pattern, std::initializer_list<Argument> arguments) {
    return {format(pattern, arguments), format(tr(pattern), arguments)};
}

}  // namespace tallyglass::Catalogue
