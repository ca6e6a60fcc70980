// Feeds arbitrary bytes through every reader of outside JSON: the bare envelope, a saved response
// and snapshot selection. Any escape other than the program's own Error is a bug.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "appserver/AppServerResponse.h"
#include "limits/RateLimitSnapshot.h"

using namespace tallyglass;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto envelope = RateLimitsEnvelope::decodeText(text);
        auto snapshot = RateLimitSnapshot::mainCodexWeekly(envelope, currentInstant(), "fuzz");
        (void)snapshot.resetCredits;
        if (envelope.rateLimitResetCredits) {
            (void)envelope.rateLimitResetCredits->earliestAvailableExpiry();
        }
    } catch (const Error&) {
    }
    try {
        (void)readResponse<RateLimitsEnvelope>(text);
    } catch (const Error&) {
    }
    return 0;
}
