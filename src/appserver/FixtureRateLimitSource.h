#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "limits/RateLimitSnapshot.h"
#include "support/Instant.h"

namespace tallyglass::FixtureRateLimitSource {

// The most a fixture may hold: the app-server's line cap, so a fixture can be any saved response.
inline constexpr std::size_t maxFixtureBytes = 16 * 1024 * 1024;

// A fixture's time may be given relative to the moment it is first read, wherever the
// app-server sends a Unix time: {"secondsFromNow": 7200} is two hours after it, -86400 a day
// before. The app-server itself never sends this form.
inline constexpr std::string_view relativeTimeMember = "secondsFromNow";

// Reads the whole file (path used unchanged) as a saved app-server response, else as a bare
// envelope, and selects the weekly snapshot with sourcePath "Fixture: " + path. Only a regular
// file of at most maxFixtureBytes is read, and opening never blocks (a FIFO, a device).
// The snapshot is as the peer would send it at checkedAt: a window whose reset has passed reads
// as reset (nothing used, the next reset a whole number of window lengths on), and a
// rate_limit_reached that no window backs any longer is dropped.
// Throws SystemError (file), CodexAppServerError (rpc, missingResult), DecodingError or
// RateLimitSelectionError; the file's and the decoder's errors name the file.
RateLimitSnapshot snapshot(const std::string& path, Instant checkedAt = currentInstant());

// The file's bytes, as snapshot() reads them. Throws SystemError: the platform's text, or why the
// file is refused ("Not a regular file", "Larger than 16 MiB").
std::string readFixtureFile(const std::string& path);

// The moment relative times count from: the checkedAt of the first fixture this process reads,
// so that they stand still across its polls, as a real reset does, instead of moving on with
// every reading.
Instant relativeTimesOrigin(Instant checkedAt);

// The same for the file's bytes, already read; relative times count from relativeTo, else from
// checkedAt.
RateLimitSnapshot snapshotFromContents(std::string_view bytes, const std::string& path,
                                       Instant checkedAt,
                                       std::optional<Instant> relativeTo = std::nullopt);

}  // namespace tallyglass::FixtureRateLimitSource
