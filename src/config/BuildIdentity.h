#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tallyglass {

// Version and build of the running program, from the information map generated at build time
// ("CFBundleShortVersionString", "CFBundleVersion"). A value that is not text counts as missing.
struct BuildIdentity {
    std::string version;
    std::string build;

    // "v" + version + " (" + build + ")".
    std::string displayText() const;

    static BuildIdentity current();
    static BuildIdentity fromInformation(const nlohmann::json& information);

    friend bool operator==(const BuildIdentity&, const BuildIdentity&) = default;
};

// The build-time information map as JSON text.
const char* buildInformationText();

}  // namespace tallyglass
