#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "history/ReadingHistory.h"
#include "support/Error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace spdlog {
class logger;
}

namespace tallyglass {

// Why a store could not be opened, for the texts a user reads: no file at the path (only when it
// is not to be made), a file that is no history store, or another reason the description gives.
class HistoryOpenError : public Error {
public:
    enum class Case { absent, notHistory, other };
    HistoryOpenError(Case which, std::string description)
        : Error(std::move(description)), which_(which) {}
    Case which() const noexcept { return which_; }

private:
    Case which_;
};

// The readings store: one SQLite file (WAL journal, so the tray and a `--watch` can write at
// the same time), its schema version in `user_version`. One connection, used from one thread.
//
// The file is used only when it is this user's own regular file (not a link) in a folder no
// other user can write to; it and its journals are kept 0600. A use that fails (a full disk, a
// read-only mount, the other writer's lock) is skipped with its reason logged once per kind,
// the connection is opened again at the next use, and one line says when it works again.
class SqliteHistoryStore final : public ReadingHistory {
public:
    static constexpr int schemaVersion = 2;
    static constexpr int busyTimeoutMilliseconds = 2000;

    struct Options {
        // Make the file (and its missing folders, 0700) when absent.
        bool create = true;
        // Move a corrupt file (or one with tables but no schema version) aside
        // ("<path>.corrupt-<UTC time>", "-2" and on when that is taken) and start a new one;
        // without it such a file is an open failure.
        bool replaceCorrupt = true;
    };

    // Opens the store at path. Throws HistoryOpenError with the reason when it cannot be used.
    static std::unique_ptr<SqliteHistoryStore> open(const std::string& path, Options options);
    // The monitor's form: nothing when it cannot be opened, the reason logged as a warning.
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
    // Checkpoints the journal into the main file and closes the connection.
    void close() override;

    // Calls visit with each reading the query selects, in readings()' order, one at a time
    // (the object is reused); stops when visit returns false. Throws Error when the store
    // cannot be read. Holds no more than one row, whatever the number of rows.
    void forEachReading(const HistoryQuery& query,
                        const std::function<bool(const HistoryReading&)>& visit);

    // True from a failed use until a use of that kind works again.
    bool isFailing() const { return !failures_.empty(); }
    const std::string& path() const { return path_; }
    // Where a corrupt file was moved at open, if it was.
    const std::optional<std::string>& movedAsideTo() const { return movedAsideTo_; }

private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };

    SqliteHistoryStore(std::string path, Options options);

    // Opens and migrates; a lock met while another program makes or converts the file is
    // waited out for as long as the busy time-out. Throws StoreFailure.
    void connect();
    void connectOnce();
    // Connected, or connects now; false (the failure handled) when it cannot.
    bool connected(std::string_view what);
    // Renames the file found damaged and its journal files to a name of their own, unless
    // another program has done so already.
    void moveAside(std::string_view problem);
    void migrate();
    void closeConnection();
    void eachReading(const HistoryQuery& query,
                     const std::function<bool(const HistoryReading&)>& visit);
    // After a failed use (the reason read before any rollback): a damaged file is replaced once
    // a run; a busy one keeps the connection; anything else closes it until the next use.
    void failed(std::string_view what, std::string_view text, int code, bool damaged);
    void worked(std::string_view what);
    sqlite3_stmt* statement(const std::string& sql);
    std::optional<std::int64_t> sourceId(const std::string& source);
    void insertUnlessPlateau(const HistoryReading& reading);

    std::string path_;
    Options options_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
    std::map<std::string, std::int64_t> sourceIds_;
    std::optional<std::string> movedAsideTo_;
    // The file the connection was opened on, to tell it from one put in its place.
    std::optional<FileIdentity> file_;
    // "<what> <kind>" of each failure logged since that use last worked.
    std::set<std::string> failures_;
    bool replacedCorrupt_ = false;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tallyglass
