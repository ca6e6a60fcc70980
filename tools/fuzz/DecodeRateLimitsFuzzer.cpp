// Feeds arbitrary bytes through every reader of outside data, from bytes to what the program
// shows: the fixture source (the file read, saved responses and bare envelopes alike) to its
// snapshot, and the app-server's output split into lines, classified, and each response, update
// or server request read as the client reads it, plus the stderr tail's exit text. Any escape other
// than the program's own Error is a bug; so is a line past the cap reaching the classification.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/AppServerMessages.h"
#include "appserver/AppServerResponse.h"
#include "appserver/CodexAppServerError.h"
#include "appserver/FixtureRateLimitSource.h"

using namespace tallyglass;

namespace {

// Small enough that long inputs cross it, and past the nesting bound many times over.
constexpr std::size_t fuzzLineCap = 64 * 1024;
// The longest input tried unless -max_len says otherwise: room for deep, wide and long texts (the
// seeds hold a line of 200,000 '['); libFuzzer's own default takes the longest seed, or 4 KiB.
constexpr const char* defaultMaxLength = "-max_len=262144";

void readLine(const ClassifiedLine& classified) {
    switch (classified.kind) {
        case ClassifiedLine::Kind::response:
            try {
                (void)resultOf(json::decode<AppServerResponse<RateLimitsEnvelope>>(
                    classified.message->value()));
            } catch (const Error&) {
            }
            try {
                (void)resultOf(
                    json::decode<AppServerResponse<EmptyDecodable>>(classified.message->value()));
            } catch (const Error&) {
            }
            break;
        case ClassifiedLine::Kind::rateLimitUpdate:
            try {
                (void)RateLimitSnapshot::mainCodexWeekly(*classified.envelope, currentInstant(),
                                                         "fuzz");
            } catch (const Error&) {
            }
            break;
        case ClassifiedLine::Kind::serverRequest:
            (void)encodeMethodNotFound(classified.requestId);
            break;
        default:
            break;
    }
}

// The bytes as the fixture file: a memory file, read through its /proc path as any other file.
std::string fixtureFileOf(std::string_view bytes) {
    static const int fd = ::memfd_create("tallyglass-fuzz-fixture", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        std::abort();
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

// libFuzzer reads its flags after this returns.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> arguments(*argv, *argv + *argc);
    if (std::none_of(arguments.begin(), arguments.end(), [](const char* argument) {
            return std::string_view(argument).starts_with("-max_len=");
        })) {
        arguments.insert(arguments.begin() + 1, const_cast<char*>(defaultMaxLength));
    }
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size() - 1);
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        auto snapshot = FixtureRateLimitSource::snapshot(fixtureFileOf(bytes), currentInstant());
        if (snapshot.resetCredits) {
            (void)snapshot.resetCredits->earliestAvailableExpiry();
        }
    } catch (const Error&) {
    }

    // The same bytes as the child's stdout, in chunks of varying size, read as the client reads.
    LineReader reader(fuzzLineCap);
    std::size_t offset = 0;
    for (std::size_t chunk = 1; offset < bytes.size(); chunk = chunk * 3 % 1021 + 1) {
        if (!reader.append(bytes.substr(offset, chunk), readLine)) {
            break;
        }
        offset += chunk;
    }

    // And as its stderr: the text of an exit.
    StderrTail tail;
    tail.append(bytes);
    (void)CodexAppServerError::processExited(1, tail.text()).description();
    return 0;
}
