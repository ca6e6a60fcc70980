#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tallyglass::testing {

struct SchemaReport {
    // jsonschema is missing: a skip on a developer's machine, a failure under CI.
    bool validatorMissing = false;
    bool valid = false;
    std::string text;
};

// Runs validate_status.py over a file of "kind\tname\tjson" lines against docs/status.schema.json;
// the report goes to a file beside them.
inline SchemaReport validateAgainstSchema(const std::filesystem::path& lines) {
    const std::string tests = TALLYGLASS_TEST_DATA_DIR;
    const auto report = lines.string() + ".report";
    const std::string command = "/usr/bin/python3 '" + tests + "/app/validate_status.py' '" +
                                tests + "/../docs/status.schema.json' '" + lines.string() +
                                "' > '" + report + "' 2>&1";
    const int status = std::system(command.c_str());
    std::stringstream text;
    text << std::ifstream(report).rdbuf();
    std::filesystem::remove(report);
    const bool exited = WIFEXITED(status);
    return {exited && WEXITSTATUS(status) == 77 && std::getenv("CI") == nullptr,
            exited && WEXITSTATUS(status) == 0, text.str()};
}

}  // namespace tallyglass::testing
