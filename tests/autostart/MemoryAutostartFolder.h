/*
 * Keeps the autostart entry as one optional string, which tests set and inspect directly, and
 * throws the errors of a real folder when a flag asks for them.
 */
#pragma once

#include <cerrno>
#include <optional>
#include <string>

#include "autostart/StartAtLogin.h"

namespace tallyglass {

// The folder in memory, with failures on demand.
class MemoryAutostartFolder final : public AutostartFolder {
public:
    std::optional<std::string> entry;
    bool failReads = false;
    bool failWrites = false;
    int writes = 0;
    int removes = 0;

    std::optional<std::string> read() override {
        if (failReads) {
            throw SystemError(EACCES, "Could not read " + entryPath() + ": Permission denied");
        }
        return entry;
    }
    void write(std::string_view text) override {
        // Counted before the failure check, so a refused write counts as an attempt too.
        ++writes;
        if (failWrites) {
            throw SystemError(EROFS, "Could not write " + entryPath() + ": Read-only file system");
        }
        entry = std::string(text);
    }
    // Counts the call even when there is no entry.
    void remove() override {
        ++removes;
        entry.reset();
    }
    std::string entryPath() const override {
        return "/home/u/.config/autostart/tallyglass.desktop";
    }
};

}  // namespace tallyglass
