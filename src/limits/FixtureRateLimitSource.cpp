#include "limits/FixtureRateLimitSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "appserver/AppServerResponse.h"

namespace tallyglass::FixtureRateLimitSource {
namespace {

// What the platform says about a file it could not open or read.
[[noreturn]] void fail(int code) {
    throw SystemError(code);
}

// A file the platform opened but this reader refuses.
[[noreturn]] void refuse(int code, const std::string& reason) {
    throw SystemError(code, reason);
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
        refuse(EINVAL, "Not a regular file");
    }
    const std::string tooLarge =
        "Larger than " + std::to_string(maxFixtureBytes / (1024 * 1024)) + " MiB";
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
        throw SystemError(error.code(), "Could not read the fixture file \"" + path +
                                            "\": " + error.description());
    }
    try {
        return snapshotFromContents(bytes, path, checkedAt);
    } catch (const DecodingError& error) {
        throw DecodingError("The fixture file \"" + path +
                            "\" is not a rate-limit payload: " + error.description());
    }
}

RateLimitSnapshot snapshotFromContents(std::string_view bytes, const std::string& path,
                                       Instant checkedAt) {
    std::optional<AppServerResponse<RateLimitsEnvelope>> wrapper;
    try {
        wrapper = json::decodeText<AppServerResponse<RateLimitsEnvelope>>(bytes);
    } catch (const DecodingError&) {
        // Not a saved response; read as a bare envelope below.
    }

    RateLimitsEnvelope envelope;
    if (wrapper && (wrapper->id > 0 || wrapper->result || wrapper->error)) {
        envelope = resultOf(*wrapper);
    } else {
        envelope = RateLimitsEnvelope::decodeText(bytes);
    }
    return RateLimitSnapshot::mainCodexWeekly(envelope, checkedAt, "Fixture: " + path);
}

}  // namespace tallyglass::FixtureRateLimitSource
