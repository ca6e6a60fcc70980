#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "history/ReadingHistory.h"
#include "support/Error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace spdlog {
class logger;
}

namespace tallyglass {

// The readings store: one SQLite file (WAL journal, so the tray and a `--watch` can write at
// the same time), its schema version in `user_version`. One connection, used from one thread.
class SqliteHistoryStore final : public ReadingHistory {
public:
    static constexpr int schemaVersion = 2;
    static constexpr int busyTimeoutMilliseconds = 2000;

    struct Options {
        // Make the file (and its missing folders, 0700) when absent.
        bool create = true;
        // Move a corrupt file aside ("<path>.corrupt-<UTC time>") and start a new one; without it
        // a corrupt file is an open failure.
        bool replaceCorrupt = true;
    };

    // Opens the store at path. Throws Error with the reason when it cannot be used.
    static std::unique_ptr<SqliteHistoryStore> open(const std::string& path, Options options);
    // The monitor's form: nothing when it cannot be used, the reason logged once as a warning.
    static std::unique_ptr<SqliteHistoryStore> openForMonitor(const std::string& path);

    SqliteHistoryStore(const SqliteHistoryStore&) = delete;
    SqliteHistoryStore& operator=(const SqliteHistoryStore&) = delete;
    ~SqliteHistoryStore() override;

    using ReadingHistory::record;
    void record(std::span<const HistoryReading> readings) override;
    std::vector<HistoryReading> readings(const HistoryQuery& query) override;
    void removeReadingsBefore(Instant cutoff) override;
    bool hasMark(std::string_view kind, std::string_view limitId, Instant resetsAt) override;
    void setMark(std::string_view kind, std::string_view limitId, Instant resetsAt,
                 bool present) override;

    // False once a failure has turned the store off (it was logged then).
    bool isUsable() const { return db_ != nullptr; }
    const std::string& path() const { return path_; }
    // Where a corrupt file was moved at open, if it was.
    const std::optional<std::string>& movedAsideTo() const { return movedAsideTo_; }

private:
    SqliteHistoryStore(std::string path, Options options);

    void connect();
    // Renames the file and its journal files to "<path>.corrupt-<UTC time>...".
    void moveAside();
    void migrate();
    void closeConnection();
    // After a failed call: a corrupt file is replaced once; anything else turns the store off.
    void failed(std::string_view what, int code);
    sqlite3_stmt* statement(const std::string& sql);
    std::optional<std::int64_t> sourceId(const std::string& source);
    void insertUnlessPlateau(const HistoryReading& reading);

    std::string path_;
    Options options_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
    std::map<std::string, std::int64_t> sourceIds_;
    std::optional<std::string> movedAsideTo_;
    bool replacedCorrupt_ = false;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tallyglass
