#include "appserver/FixtureRateLimitSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "appserver/AppServerResponse.h"
#include "limits/LimitBlock.h"
#include "text/Catalogue.h"

namespace tallyglass::FixtureRateLimitSource {

using Catalogue::marked;

namespace {

// What the platform says about a file it could not open or read.
[[noreturn]] void fail(int code) {
    throw SystemError(code);
}

// A file the platform opened but this reader refuses.
[[noreturn]] void refuse(int code, Catalogue::Worded reason) {
    throw SystemError(code, std::move(reason.english), std::move(reason.translated));
}

// The pattern (marked) around a failure's text, in English around its description and
// translated around its shown text.
Catalogue::Worded around(const char* pattern, const std::string& path, const Error& failure) {
    using Catalogue::format;
    return {format(pattern, {{"path", path}, {"reason", failure.description()}}),
            format(Catalogue::tr(pattern), {{"path", path}, {"reason", failure.shownText()}})};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// Relative times sit a few levels down (result.rateLimitsByLimitId.codex.primary.resetsAt); a
// document nested deeper than this is not walked for them, nor copied.
constexpr std::size_t maxRelativeTimeDepth = 64;

// {"secondsFromNow": N}: N seconds after now, N a number.
const json::Value* relativeSeconds(const json::Value& value) {
    const auto* object = value.if_object();
    if (object == nullptr || object->size() != 1) {
        return nullptr;
    }
    const auto* seconds = object->if_contains(relativeTimeMember);
    return seconds != nullptr && seconds->is_number() ? seconds : nullptr;
}

// Whether the document holds a relative time, and how deeply it is nested; walked without
// recursion, as a document may be nested far deeper than a stack goes.
std::pair<bool, std::size_t> relativeTimesAndDepth(const json::Value& root) {
    bool found = false;
    std::size_t deepest = 0;
    std::vector<std::pair<const json::Value*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (relativeSeconds(*value) != nullptr) {
            found = true;
        } else if (const auto* object = value->if_object()) {
            for (const auto& member : *object) {
                pending.emplace_back(&member.value(), depth + 1);
            }
        } else if (const auto* array = value->if_array()) {
            for (const auto& element : *array) {
                pending.emplace_back(&element, depth + 1);
            }
        }
    }
    return {found, deepest};
}

// Replaces each relative time with the Unix time it names at now, in whole seconds where both
// are whole. Depth is bounded by the caller.
void resolveRelativeTimes(boost::json::value& value, double now) {
    if (const auto* seconds = relativeSeconds(value)) {
        const double at = now + seconds->to_number<double>();
        if (std::isfinite(at) && at == std::floor(at) && std::fabs(at) < 9.0e15) {
            value = static_cast<std::int64_t>(at);
        } else {
            value = at;
        }
        return;
    }
    if (auto* object = value.if_object()) {
        for (auto& member : *object) {
            resolveRelativeTimes(member.value(), now);
        }
    } else if (auto* array = value.if_array()) {
        for (auto& element : *array) {
            resolveRelativeTimes(element, now);
        }
    }
}

// A used-up or running window whose reset has passed at now: nothing used, and the next reset
// a whole number of window lengths on (none known without a length). True when it rolled.
bool rollPastReset(double& usedPercent, double& remainingPercent, std::int64_t minutes,
                   Instant& resetsAt, Instant now) {
    if (!hasResetPassed(resetsAt, now)) {
        return false;
    }
    usedPercent = 0;
    remainingPercent = 100;
    if (minutes <= 0) {
        resetsAt = instantFromSeconds(0);
        return true;
    }
    const double length = static_cast<double>(minutes) * 60;
    const double behind = secondsSinceEpoch(now) - secondsSinceEpoch(resetsAt);
    resetsAt = resetsAt + Seconds((std::floor(behind / length) + 1) * length);
    return true;
}

void rollPastReset(std::optional<RateLimitShortWindow>& window, Instant now) {
    if (window) {
        rollPastReset(window->usedPercent, window->remainingPercent, window->windowDurationMins,
                      window->resetsAt, now);
    }
}

// The peer's rate_limit_reached is about windows: once none of them blocks, it would not say so.
void dropStaleLimitHit(std::optional<std::string>& reachedType, bool blocked) {
    if (!blocked && reachedType && *reachedType == rateLimitReachedValue) {
        reachedType.reset();
    }
}

// The fixture's times stand still while the clock goes on: read at now as the peer would read it
// then, so that a window whose reset has passed shows as reset rather than as due.
RateLimitSnapshot readAt(RateLimitSnapshot snapshot, Instant now) {
    const bool mainBlocked = codexBlock(snapshot, now).has_value();
    rollPastReset(snapshot.usedPercent, snapshot.remainingPercent, snapshot.windowDurationMins,
                  snapshot.resetsAt, now);
    rollPastReset(snapshot.shortWindow, now);
    dropStaleLimitHit(snapshot.rateLimitReachedType, mainBlocked);
    for (auto& limit : snapshot.extraLimits) {
        const bool blocked = limitBlock(limit, now).has_value();
        rollPastReset(limit.weekly, now);
        rollPastReset(limit.shortWindow, now);
        dropStaleLimitHit(limit.rateLimitReachedType, blocked);
    }
    return snapshot;
}

}  // namespace

std::string readFixtureFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO or a device would otherwise wait for a writer on the monitor's
    // thread, which also handles termination.
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw < 0) {
        fail(errno);
    }
    FileDescriptor fd(raw);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        fail(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        fail(EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        refuse(EINVAL, Catalogue::worded(marked("Not a regular file"), {}));
    }
    const auto tooLarge =
        Catalogue::worded(marked("Larger than {size} MiB"),
                          {{"size", std::to_string(maxFixtureBytes / (1024 * 1024))}});
    if (static_cast<std::uintmax_t>(status.st_size) > maxFixtureBytes) {
        refuse(EFBIG, tooLarge);
    }

    // The size is a hint only: the file may grow while it is read, and /proc reports 0.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        if (count == 0) {
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(count) > maxFixtureBytes) {
            refuse(EFBIG, tooLarge);
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

RateLimitSnapshot snapshot(const std::string& path, Instant checkedAt) {
    // The system's and the JSON reader's own texts do not say which file they are about.
    std::string bytes;
    try {
        bytes = readFixtureFile(path);
    } catch (const SystemError& error) {
        // TRANSLATORS: {reason} is the system's, "No such file or directory".
        auto text =
            around(marked("Could not read the fixture file \"{path}\": {reason}"), path, error);
        throw SystemError(error.code(), std::move(text.english), std::move(text.translated));
    }
    try {
        return snapshotFromContents(bytes, path, checkedAt, relativeTimesOrigin(checkedAt));
    } catch (const DecodingError& error) {
        // TRANSLATORS: {reason} is the JSON reader's, in English: "expected a number, ...".
        auto text =
            around(marked("The fixture file \"{path}\" is not a rate-limit payload: {reason}"),
                   path, error);
        throw DecodingError(std::move(text.english), std::move(text.translated));
    }
}

Instant relativeTimesOrigin(Instant checkedAt) {
    static std::mutex guard;
    static std::optional<Instant> origin;
    const std::lock_guard lock(guard);
    if (!origin) {
        origin = checkedAt;
    }
    return *origin;
}

RateLimitSnapshot snapshotFromContents(std::string_view bytes, const std::string& path,
                                       Instant checkedAt, std::optional<Instant> relativeTo) {
    const auto document = json::parse(bytes);
    const json::Value* value = &document.value();
    boost::json::value resolved;
    if (bytes.find(relativeTimeMember) != std::string_view::npos) {
        const auto [found, depth] = relativeTimesAndDepth(*value);
        if (found && depth > maxRelativeTimeDepth) {
            throw DecodingError("Relative times are read only in a document nested at most " +
                                std::to_string(maxRelativeTimeDepth) + " levels deep");
        }
        if (found) {
            resolved = *value;
            resolveRelativeTimes(resolved,
                                 std::floor(secondsSinceEpoch(relativeTo.value_or(checkedAt))));
            value = &resolved;
        }
    }

    std::optional<AppServerResponse<RateLimitsEnvelope>> wrapper;
    try {
        wrapper = json::decode<AppServerResponse<RateLimitsEnvelope>>(*value);
    } catch (const DecodingError&) {
        // Not a saved response; read as a bare envelope below.
    }

    RateLimitsEnvelope envelope;
    if (wrapper && (wrapper->id > 0 || wrapper->result || wrapper->error)) {
        envelope = resultOf(*wrapper);
    } else {
        envelope = RateLimitsEnvelope::decode(*value);
    }
    return readAt(RateLimitSnapshot::mainCodexWeekly(envelope, checkedAt, "Fixture: " + path),
                  checkedAt);
}

}  // namespace tallyglass::FixtureRateLimitSource
