/*
 * Keeps rate-limit readings and once-only marks in an SQLite file that several processes can
 * share. open connects, migrates the schema and can replace a corrupt file; the other public
 * methods then work through cached prepared statements. Inside, a failure travels as StoreFailure
 * with its result code, and the method that catches it hands the code to failed, which skips the
 * operation, replaces the file or closes the store. A null db_ is the off state, in which reads
 * come back empty or false and writes do nothing.
 */
#include "history/SqliteHistoryStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include <spdlog/logger.h>
#include <sqlite3.h>

#include "support/Logging.h"

namespace tallyglass {
namespace {

// A failed SQLite or file call inside the store, with SQLite's result code (or 0 for a file).
class StoreFailure : public Error {
public:
    StoreFailure(std::string text, int code) : Error(std::move(text)), code_(code) {}
    int code() const { return code_; }
    bool isCorrupt() const {
        // Extended result codes keep the primary code in the low byte, so the mask catches the
        // variants too: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11, SQLITE_CORRUPT. A file
        // failure with code 0 never counts as corruption.
        const int primary = code_ & 0xff;
        return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
    }

private:
    int code_;
};

// Forward migrations; entry n takes a file from version n to n + 1. Version 1 kept the source
// path in every row; version 2 keeps each path once and clusters rows by limit, window and time,
// which keeps eight weeks of polls small and the chart's window one range read.
constexpr const char* kMigrations[] = {
    "CREATE TABLE readings(at REAL NOT NULL, limit_id TEXT NOT NULL, window TEXT NOT NULL,"
    " used_percent REAL NOT NULL, window_minutes INTEGER NOT NULL, resets_at REAL NOT NULL,"
    " source TEXT NOT NULL);",

    "CREATE TABLE sources(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE);"
    "CREATE TABLE readings_v2(limit_id TEXT NOT NULL, window TEXT NOT NULL, at REAL NOT NULL,"
    " used_percent REAL NOT NULL, window_minutes INTEGER NOT NULL, resets_at REAL NOT NULL,"
    " source_id INTEGER NOT NULL REFERENCES sources(id), PRIMARY KEY(limit_id, window, at))"
    " WITHOUT ROWID;"
    "INSERT OR IGNORE INTO sources(path) SELECT DISTINCT source FROM readings;"
    "INSERT OR IGNORE INTO readings_v2 SELECT r.limit_id, r.window, r.at, r.used_percent,"
    " r.window_minutes, r.resets_at, s.id FROM readings r JOIN sources s ON s.path = r.source;"
    "DROP TABLE readings;"
    "ALTER TABLE readings_v2 RENAME TO readings;"
    "CREATE TABLE marks(kind TEXT NOT NULL, limit_id TEXT NOT NULL, resets_at REAL NOT NULL,"
    " PRIMARY KEY(kind, limit_id, resets_at)) WITHOUT ROWID;"
    // The start-up clean-up finds what is old without reading every row.
    "CREATE INDEX readings_by_time ON readings(at);",
};
// migrate runs the entries up to schemaVersion, so a new entry and the higher number have to come
// together. A fresh file starts at user_version 0 and goes through every entry.
static_assert(std::size(kMigrations) == SqliteHistoryStore::schemaVersion);

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = "unknown";
    if (::gmtime_r(&now, &parts) != nullptr) {
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    }
    return text;
}

std::string errnoText(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// Makes the missing folders of path's parent, each 0700: readings say when the user works.
void makeParentFolders(const std::string& path) {
    // For "/a/b/c.db" the folder is "/a/b". Without a slash the file lies in the current folder,
    // and a slash at position 0 means the root, so both end the recursion.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return;
    }
    const std::string folder = path.substr(0, slash);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        return;
    }
    makeParentFolders(folder);
    // EEXIST is no failure: another process may have made the folder since the stat above.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw StoreFailure(errnoText("Could not make the folder", folder, errno), 0);
    }
}

// The file exists as a regular file readable only by its owner before SQLite opens it, so its
// journal files (which take the file's mode) are private too.
void prepareFile(const std::string& path, bool create) {
    // O_NOFOLLOW refuses a path whose last part is a symbolic link, and O_NONBLOCK keeps the open
    // from waiting if the path is something like a device. The mode 0600 counts only when this
    // call creates the file.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (errno == ENOENT) {
            throw StoreFailure("No history at " + path, SQLITE_CANTOPEN);
        }
        throw StoreFailure(errnoText("Could not open", path, errno), SQLITE_CANTOPEN);
    }
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // An existing file may be open to others: mode 0644 & 0077 leaves 0044, so a change to 0600 is
    // tried. It goes through the descriptor and so acts on the very file just checked.
    if (regular && (info.st_mode & 0077) != 0) {
        (void)::fchmod(fd, 0600);
    }
    ::close(fd);
    if (!regular) {
        throw StoreFailure(path + " is not a regular file", SQLITE_CANTOPEN);
    }
}

bool isBusy(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

SqliteHistoryStore::SqliteHistoryStore(std::string path, Options options)
    : path_(std::move(path)), options_(options), logger_(logger("History")) {}

SqliteHistoryStore::~SqliteHistoryStore() {
    closeConnection();
}

// Gives a connected store or throws Error. A corrupt file is moved aside and a new one started
// only if replaceCorrupt is set, and the second connect is the last try: its failure goes to the
// caller.
std::unique_ptr<SqliteHistoryStore> SqliteHistoryStore::open(const std::string& path,
                                                             Options options) {
    std::unique_ptr<SqliteHistoryStore> store(new SqliteHistoryStore(path, options));
    try {
        store->connect();
    } catch (const StoreFailure& failure) {
        store->closeConnection();
        if (!failure.isCorrupt() || !options.replaceCorrupt) {
            throw Error(failure.isCorrupt() ? path + " is not a readable history file"
                                            : failure.description());
        }
        store->moveAside();
        try {
            store->connect();
        } catch (const StoreFailure& again) {
            store->closeConnection();
            throw Error(again.description());
        }
    }
    return store;
}

// Turns a failed open into a logged warning and a null pointer, so the caller must check the
// result before using it.
std::unique_ptr<SqliteHistoryStore> SqliteHistoryStore::openForMonitor(const std::string& path) {
    try {
        return open(path, {});
    } catch (const Error& error) {
        logger("History")->warn("History is off: {}", error.description());
    }
    return nullptr;
}

void SqliteHistoryStore::moveAside() {
    // Moved, not deleted: what it still holds may matter to its owner.
    const std::string aside = path_ + ".corrupt-" + utcStamp();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string from = path_ + suffix;
        if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT &&
            *suffix == '\0') {
            throw StoreFailure(errnoText("Could not move the corrupt history file", path_, errno),
                               0);
        }
    }
    logger_->warn("The history file {} was corrupt; moved it to {} and started a new one", path_,
                  aside);
    movedAsideTo_ = aside;
}

// Works in a fixed order: folders, file, SQLite, connection settings, migrations. It can throw
// part-way with db_ already set, so open and failed both call closeConnection after a failure.
void SqliteHistoryStore::connect() {
    if (options_.create) {
        makeParentFolders(path_);
    }
    // The file has to exist by now, since the SQLite open below is not given the create flag.
    // prepareFile also closes its descriptor before this connection takes locks: closing any
    // descriptor of a file drops the process's POSIX locks on it.
    prepareFile(path_, options_.create);
    const int code =
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (code != SQLITE_OK) {
        throw StoreFailure("Could not open " + path_ + ": " + sqlite3_errstr(code), code);
    }
    sqlite3_extended_result_codes(db_, 1);
    // A short run (--once) need not wait for a checkpoint and its sync as it ends: the journal
    // stays for the next run, and the automatic checkpoints bound it.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db_, busyTimeoutMilliseconds);
    // SQLite reads the file lazily, so a file that is not a database can pass the open and fail
    // only in this first batch.
    auto exec = [&](const char* sql) {
        char* message = nullptr;
        const int result = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
        if (result != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errstr(result);
            sqlite3_free(message);
            throw StoreFailure(path_ + ": " + text, result);
        }
    };
    // WAL lets the other writer's process and readers go on; NORMAL syncs at checkpoints only,
    // which may lose the last readings on a power cut but never corrupts the file.
    // The journal is checkpointed every 500 pages (about 2 MB) and cut back to 1 MB after, so
    // the files stay small.
    exec(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=500;"
        " PRAGMA journal_size_limit=1048576;");
    migrate();
}

// Brings the file from its user_version to schemaVersion in one transaction, so other processes
// see the old schema or the new one, never a mix. A file at version 1 runs only kMigrations[1]; a
// new one runs both entries.
void SqliteHistoryStore::migrate() {
    auto version = [&] {
        sqlite3_stmt* query = nullptr;
        int code = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &query, nullptr);
        int value = 0;
        if (code == SQLITE_OK && (code = sqlite3_step(query)) == SQLITE_ROW) {
            value = sqlite3_column_int(query, 0);
            code = SQLITE_OK;
        }
        sqlite3_finalize(query);
        if (code != SQLITE_OK) {
            throw StoreFailure(path_ + ": " + sqlite3_errmsg(db_), code);
        }
        return value;
    };
    if (version() == schemaVersion) {
        return;
    }
    // Checked again inside the write lock: the other process may have migrated meanwhile.
    auto exec = [&](const std::string& sql) {
        char* message = nullptr;
        const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
        if (result != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errstr(result);
            sqlite3_free(message);
            // Does nothing when BEGIN itself was refused and no transaction is open, so its result
            // is not looked at.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw StoreFailure(path_ + ": " + text, result);
        }
    };
    exec("BEGIN IMMEDIATE");
    const int current = version();
    // A file of a newer schema is left as it is. SQLITE_CANTOPEN keeps it from being taken for
    // corrupt and moved aside.
    if (current > schemaVersion) {
        exec("ROLLBACK");
        throw StoreFailure(
            path_ + " was written by a newer Tallyglass (schema " + std::to_string(current) + ")",
            SQLITE_CANTOPEN);
    }
    // If the other process was faster, current already equals schemaVersion and no step runs.
    for (int step = current; step < schemaVersion; ++step) {
        exec(kMigrations[step]);
    }
    exec("PRAGMA user_version=" + std::to_string(schemaVersion) + "; COMMIT");
}

// Puts the store in its off state and may be called repeatedly. The statements are finalized
// before the close, because sqlite3_close_v2 would otherwise keep the connection alive until the
// last one is gone.
void SqliteHistoryStore::closeConnection() {
    for (auto& [sql, prepared] : statements_) {
        sqlite3_finalize(prepared);
    }
    statements_.clear();
    sourceIds_.clear();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// Decides what follows a failure. A busy code leaves the connection open for the next call,
// corruption can lead to a new file, and any other code closes the store. The failed operation is
// not repeated here in any of these cases, so a write that ends here is not stored.
void SqliteHistoryStore::failed(std::string_view what, int code) {
    if (db_ == nullptr) {
        return;
    }
    const std::string message = sqlite3_errmsg(db_);
    if (isBusy(code)) {
        // The other writer held the lock past the time-out; the store goes on.
        logger_->warn("History {} skipped: {}", what, message);
        return;
    }
    closeConnection();
    const int primary = code & 0xff;
    if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && options_.replaceCorrupt &&
        !replacedCorrupt_) {
        // Set before the attempt, so a later corruption met here turns history off instead of
        // moving files again.
        replacedCorrupt_ = true;
        try {
            moveAside();
            connect();
            return;
        } catch (const StoreFailure& again) {
            closeConnection();
            logger_->warn("History is off: {}", again.description());
            return;
        }
    }
    logger_->warn("History is off: {} failed for {}: {}", what, path_, message);
}

// Returns the one cached statement for this exact text, rewound and without bindings. Two uses of
// the same text share it, so the first must be finished before the second asks. The pointer
// belongs to statements_ and ends in closeConnection, and the connection must be open.
sqlite3_stmt* SqliteHistoryStore::statement(const std::string& sql) {
    if (auto it = statements_.find(sql); it != statements_.end()) {
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        return it->second;
    }
    sqlite3_stmt* prepared = nullptr;
    const int code =
        sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(prepared);
        throw StoreFailure(sqlite3_errmsg(db_), code);
    }
    statements_.emplace(sql, prepared);
    return prepared;
}

namespace {

// SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the step. The length is
// passed because a view need not end in a zero byte.
void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

// Steps a statement that returns no rows; throws with its code.
void run(sqlite3* db, sqlite3_stmt* statement) {
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (code != SQLITE_DONE && code != SQLITE_ROW) {
        throw StoreFailure(sqlite3_errmsg(db), code);
    }
}

std::string columnText(sqlite3_stmt* statement, int column) {
    // The pointer lasts only until the next step or reset, so the bytes are copied. A NULL column
    // becomes an empty text.
    const auto* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

// Rolls back an open transaction unless it was committed.
class Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so no other writer can change what is read
    // inside before the commit. If it is refused, the constructor throws, the destructor does not
    // run and no ROLLBACK is sent.
    explicit Transaction(sqlite3* db) : db_(db) {
        const int code = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            throw StoreFailure(sqlite3_errmsg(db_), code);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (open_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    // open_ stays true if the COMMIT fails, so the destructor still rolls back.
    void commit() {
        const int code = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            throw StoreFailure(sqlite3_errmsg(db_), code);
        }
        open_ = false;
    }

private:
    sqlite3* db_;
    bool open_ = true;
};

}  // namespace

std::optional<std::int64_t> SqliteHistoryStore::sourceId(const std::string& source) {
    if (auto it = sourceIds_.find(source); it != sourceIds_.end()) {
        return it->second;
    }
    // The insert is ignored when the path is already there, so the id is read back with a select
    // that works in both cases.
    auto* insert = statement("INSERT OR IGNORE INTO sources(path) VALUES(?1)");
    bindText(insert, 1, source);
    run(db_, insert);
    auto* select = statement("SELECT id FROM sources WHERE path = ?1");
    bindText(select, 1, source);
    std::optional<std::int64_t> id;
    if (const int code = sqlite3_step(select); code == SQLITE_ROW) {
        id = sqlite3_column_int64(select, 0);
    } else if (code != SQLITE_DONE) {
        sqlite3_reset(select);
        throw StoreFailure(sqlite3_errmsg(db_), code);
    }
    sqlite3_reset(select);
    return id;
}

// Stores all rows of the call that pass the plateau rule or, after a failure, none. The
// transaction object is gone before the catch block runs, so the rollback comes before failed can
// close the connection.
void SqliteHistoryStore::record(std::span<const HistoryReading> readings) {
    if (db_ == nullptr || readings.empty()) {
        return;
    }
    try {
        // The last rows and the new ones in one write transaction, so two writers apply the
        // plateau rule to each other's rows too.
        Transaction transaction(db_);
        // Rows inserted earlier in the loop are visible to later look-ups: of two equal readings
        // of one limit and window, ten minutes apart in the same call, at most the first is added.
        for (const auto& reading : readings) {
            insertUnlessPlateau(reading);
        }
        transaction.commit();
    } catch (const StoreFailure& failure) {
        // A rolled-back insert may have cached a source id that no longer exists.
        sourceIds_.clear();
        failed("write", failure.code());
    }
}

// Needs the caller's transaction, because the look-up of the last row and the insert belong under
// one write lock.
void SqliteHistoryStore::insertUnlessPlateau(const HistoryReading& reading) {
    auto* last = statement(
        "SELECT r.at, r.used_percent, r.window_minutes, r.resets_at, s.path FROM readings r"
        " JOIN sources s ON s.id = r.source_id WHERE r.limit_id = ?1 AND r.window = ?2"
        " ORDER BY r.at DESC LIMIT 1");
    bindText(last, 1, reading.limitId);
    bindText(last, 2, rawName(reading.window));
    std::optional<HistoryReading> previous;
    if (const int code = sqlite3_step(last); code == SQLITE_ROW) {
        previous = HistoryReading{instantFromSeconds(sqlite3_column_double(last, 0)),
                                  reading.limitId,
                                  reading.window,
                                  sqlite3_column_double(last, 1),
                                  sqlite3_column_int64(last, 2),
                                  instantFromSeconds(sqlite3_column_double(last, 3)),
                                  columnText(last, 4)};
    } else if (code != SQLITE_DONE) {
        sqlite3_reset(last);
        throw StoreFailure(sqlite3_errmsg(db_), code);
    }
    // A found row leaves the statement active, so it is reset before the next ones run; previous
    // holds copies of the values.
    sqlite3_reset(last);
    if (!HistoryRules::shouldStore(previous, reading)) {
        return;
    }
    const auto source = sourceId(reading.source);
    // SQLITE_ERROR is neither busy nor corrupt, so failed closes the store for it.
    if (!source) {
        throw StoreFailure("the source row is missing", SQLITE_ERROR);
    }
    // A row at the very same instant is the same reading written by the other process.
    auto* insert = statement(
        "INSERT OR IGNORE INTO readings(limit_id, window, at, used_percent, window_minutes,"
        " resets_at, source_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    bindText(insert, 1, reading.limitId);
    bindText(insert, 2, rawName(reading.window));
    sqlite3_bind_double(insert, 3, secondsSinceEpoch(reading.at));
    sqlite3_bind_double(insert, 4, reading.usedPercent);
    sqlite3_bind_int64(insert, 5, reading.windowMinutes);
    sqlite3_bind_double(insert, 6, secondsSinceEpoch(reading.resetsAt));
    sqlite3_bind_int64(insert, 7, *source);
    run(db_, insert);
}

// Builds one text per combination of conditions; five conditions give at most 32 texts, which
// bounds what this adds to the statement cache. An empty result can mean no match, a store that is
// off or a failed read.
std::vector<HistoryReading> SqliteHistoryStore::readings(const HistoryQuery& query) {
    std::vector<HistoryReading> rows;
    if (db_ == nullptr) {
        return rows;
    }
    // Only fixed clauses go into the text, one per condition asked for; every value is bound.
    std::string sql =
        "SELECT r.at, r.limit_id, r.window, r.used_percent, r.window_minutes, r.resets_at,"
        " s.path FROM readings r JOIN sources s ON s.id = r.source_id WHERE 1";
    if (query.limitId) {
        sql += " AND r.limit_id = ?1";
    }
    if (query.window) {
        sql += " AND r.window = ?2";
    }
    if (query.since) {
        sql += " AND r.at >= ?3";
    }
    if (query.until) {
        sql += " AND r.at < ?4";
    }
    if (query.resetsAt) {
        sql += " AND r.resets_at = ?5";
    }
    sql += " ORDER BY r.at, r.limit_id, r.window";
    try {
        auto* select = statement(sql);
        // The bindings repeat the tests above, because each condition has its own fixed number.
        // One that is in the text but unbound would compare with NULL and match no row.
        if (query.limitId) {
            bindText(select, 1, *query.limitId);
        }
        if (query.window) {
            bindText(select, 2, rawName(*query.window));
        }
        if (query.since) {
            sqlite3_bind_double(select, 3, secondsSinceEpoch(*query.since));
        }
        if (query.until) {
            sqlite3_bind_double(select, 4, secondsSinceEpoch(*query.until));
        }
        if (query.resetsAt) {
            sqlite3_bind_double(select, 5, secondsSinceEpoch(*query.resetsAt));
        }
        int code = SQLITE_ROW;
        while ((code = sqlite3_step(select)) == SQLITE_ROW) {
            HistoryReading row;
            row.at = instantFromSeconds(sqlite3_column_double(select, 0));
            row.limitId = columnText(select, 1);
            // Rows of a window this version does not know are not its readings.
            auto window = historyWindowFromRawName(columnText(select, 2));
            if (!window) {
                continue;
            }
            row.window = *window;
            row.usedPercent = sqlite3_column_double(select, 3);
            row.windowMinutes = sqlite3_column_int64(select, 4);
            row.resetsAt = instantFromSeconds(sqlite3_column_double(select, 5));
            row.source = columnText(select, 6);
            rows.push_back(std::move(row));
        }
        sqlite3_reset(select);
        if (code != SQLITE_DONE) {
            throw StoreFailure(sqlite3_errmsg(db_), code);
        }
    } catch (const StoreFailure& failure) {
        failed("read", failure.code());
        // Rows read before the failure are dropped, so the caller does not take a part for the
        // whole.
        rows.clear();
    }
    return rows;
}

// A reading exactly at the cutoff stays, since the comparison is strict. The deletions of
// readings, marks and sources commit together or not at all.
void SqliteHistoryStore::removeReadingsBefore(Instant cutoff) {
    if (db_ == nullptr) {
        return;
    }
    try {
        Transaction transaction(db_);
        auto* readings = statement("DELETE FROM readings WHERE at < ?1");
        sqlite3_bind_double(readings, 1, secondsSinceEpoch(cutoff));
        run(db_, readings);
        // Read at once, because the next DELETE would overwrite the count.
        const bool removed = sqlite3_changes(db_) > 0;
        // A window that reset before the cutoff is over: its marks say nothing any more.
        auto* marks = statement("DELETE FROM marks WHERE resets_at < ?1");
        sqlite3_bind_double(marks, 1, secondsSinceEpoch(cutoff));
        run(db_, marks);
        // A source can lose its last reading only when readings were deleted, so otherwise the
        // search for unused ones is skipped.
        if (removed) {
            run(db_,
                statement("DELETE FROM sources WHERE id NOT IN (SELECT source_id FROM readings)"));
        }
        transaction.commit();
        sourceIds_.clear();
    } catch (const StoreFailure& failure) {
        sourceIds_.clear();
        failed("clean-up", failure.code());
    }
}

// False can mean that the mark is absent, that the store is off or that the read failed; the three
// look the same to the caller. The time must equal the stored one exactly.
bool SqliteHistoryStore::hasMark(std::string_view kind, std::string_view limitId,
                                 Instant resetsAt) {
    if (db_ == nullptr) {
        return false;
    }
    try {
        auto* select =
            statement("SELECT 1 FROM marks WHERE kind = ?1 AND limit_id = ?2 AND resets_at = ?3");
        bindText(select, 1, kind);
        bindText(select, 2, limitId);
        sqlite3_bind_double(select, 3, secondsSinceEpoch(resetsAt));
        const int code = sqlite3_step(select);
        // After a row the statement is still active and would hold its read open, so it is reset
        // first; code keeps the answer.
        sqlite3_reset(select);
        if (code != SQLITE_ROW && code != SQLITE_DONE) {
            throw StoreFailure(sqlite3_errmsg(db_), code);
        }
        return code == SQLITE_ROW;
    } catch (const StoreFailure& failure) {
        failed("read", failure.code());
    }
    return false;
}

// A single statement commits by itself, so no Transaction is needed. Setting a mark twice or
// removing an absent one changes nothing.
void SqliteHistoryStore::setMark(std::string_view kind, std::string_view limitId, Instant resetsAt,
                                 bool present) {
    if (db_ == nullptr) {
        return;
    }
    try {
        // Both texts number the kind, limit and time alike, so the same bindings serve either.
        auto* change = statement(present ? "INSERT OR IGNORE INTO marks(kind, limit_id, resets_at)"
                                           " VALUES(?1, ?2, ?3)"
                                         : "DELETE FROM marks WHERE kind = ?1 AND limit_id = ?2 AND"
                                           " resets_at = ?3");
        bindText(change, 1, kind);
        bindText(change, 2, limitId);
        sqlite3_bind_double(change, 3, secondsSinceEpoch(resetsAt));
        run(db_, change);
    } catch (const StoreFailure& failure) {
        failed("write", failure.code());
    }
}

}  // namespace tallyglass
