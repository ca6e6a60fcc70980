/*
 * Takes the program's version and build from a JSON map and puts a fixed fallback in place of each
 * value that is absent or not text.
 */
#include "config/BuildIdentity.h"

namespace tallyglass {
namespace {

std::string textOr(const nlohmann::json& information, const char* key, const char* fallback) {
    // A failed parse gives a discarded value, which is not an object, so it ends at the fallback
    // too.
    if (information.is_object()) {
        if (auto it = information.find(key); it != information.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return fallback;
}

}  // namespace

std::string BuildIdentity::displayText() const {
    return "v" + version + " (" + build + ")";
}

BuildIdentity BuildIdentity::fromInformation(const nlohmann::json& information) {
    return {textOr(information, "CFBundleShortVersionString", "0.1.4"),
            textOr(information, "CFBundleVersion", "dev")};
}

BuildIdentity BuildIdentity::current() {
    // A map that does not parse is treated like a missing one.
    auto information = nlohmann::json::parse(buildInformationText(), nullptr, false);
    return fromInformation(information);
}

}  // namespace tallyglass
