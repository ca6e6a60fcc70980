#include "history/SqliteHistoryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <sqlite3.h>

#include "support/Logging.h"

namespace tallyglass {
namespace {

// A failed SQLite or file call inside the store, with SQLite's result code (or 0 for a file).
// The text is taken where the call failed: a ROLLBACK after it would overwrite SQLite's.
class StoreFailure : public Error {
public:
    StoreFailure(std::string text, int code, bool damaged = false)
        : Error(std::move(text)), code_(code), damaged_(damaged) {}
    static StoreFailure absent(const std::string& path) {
        StoreFailure failure("No history at " + path, SQLITE_CANTOPEN);
        failure.absent_ = true;
        return failure;
    }
    int code() const { return code_; }
    bool isAbsent() const { return absent_; }
    // A file that is not (or no longer) a readable store of ours.
    bool isCorrupt() const {
        const int primary = code_ & 0xff;
        return damaged_ || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
    }
    bool isDamagedSchema() const { return damaged_; }

private:
    int code_;
    bool damaged_;
    bool absent_ = false;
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

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

StoreFailure refusal(std::string text) {
    return StoreFailure(std::move(text), SQLITE_CANTOPEN);
}

// Another user who can write to the folder can replace the file, or make its journals first
// (SQLite opens a journal it finds). A sticky folder such as /tmp stops the first but not the
// second, so it is refused too. Root's folders are trusted, as root can do all that anyway.
void checkFolder(const std::string& path) {
    const std::string folder = folderOf(path);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            throw StoreFailure::absent(path);
        }
        throw refusal(errnoText("Could not look at the folder", folder, errno));
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        throw refusal("the folder " + folder + " belongs to another user (uid " +
                      std::to_string(info.st_uid) + ")");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw refusal("other users can write to the folder " + folder + " (mode " + mode + ")");
    }
}

// Opens path (never through a link) as this user's regular file, made 0600 when it was not;
// nothing when absent and not to be made.
std::optional<struct stat> prepareOwnFile(const std::string& path, bool create) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            throw refusal(path + " is a symbolic link");
        }
        throw StoreFailure(errnoText("Could not open", path, errno), SQLITE_CANTOPEN);
    }
    struct stat info {};
    std::optional<StoreFailure> problem;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = refusal(path + " is not a regular file");
    } else if (info.st_uid != ::geteuid()) {
        problem =
            refusal(path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")");
    } else if ((info.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) {
        problem = StoreFailure(errnoText("Could not make private", path, errno), SQLITE_CANTOPEN);
    }
    ::close(fd);
    if (problem) {
        throw *problem;
    }
    return info;
}

// The folder, the file and the journals it has are checked before SQLite opens any of them.
// The journals take the main file's mode, so with it 0600 they are private too.
struct stat prepareFiles(const std::string& path, bool create) {
    checkFolder(path);
    const auto file = prepareOwnFile(path, create);
    if (!file) {
        throw StoreFailure::absent(path);
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        prepareOwnFile(path + suffix, false);
    }
    return *file;
}

// rename(2) that never replaces what is at to.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: the check and the rename are apart, but the folder is
    // this user's alone.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Every version sets user_version with its tables: tables without it are not ours.
bool hasTables(sqlite3* db) {
    sqlite3_stmt* tables = nullptr;
    const bool any = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master LIMIT 1", -1, &tables,
                                        nullptr) == SQLITE_OK &&
                     sqlite3_step(tables) == SQLITE_ROW;
    sqlite3_finalize(tables);
    return any;
}

StoreFailure unversioned(const std::string& path) {
    return StoreFailure(path + " has tables but no schema version", SQLITE_NOTADB, true);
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

std::unique_ptr<SqliteHistoryStore> SqliteHistoryStore::open(const std::string& path,
                                                             Options options) {
    std::unique_ptr<SqliteHistoryStore> store(new SqliteHistoryStore(path, options));
    try {
        store->connect();
    } catch (const StoreFailure& failure) {
        store->closeConnection();
        if (!failure.isCorrupt() || !options.replaceCorrupt) {
            using enum HistoryOpenError::Case;
            if (failure.isCorrupt() && !failure.isDamagedSchema()) {
                throw HistoryOpenError(notHistory, path + " is not a readable history file");
            }
            throw HistoryOpenError(failure.isAbsent() ? absent : other, failure.description());
        }
        store->replacedCorrupt_ = true;
        store->moveAside(failure.isDamagedSchema() ? "has tables but no schema version"
                                                   : "was corrupt");
        try {
            store->connect();
        } catch (const StoreFailure& again) {
            store->closeConnection();
            throw HistoryOpenError(HistoryOpenError::Case::other, again.description());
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

void SqliteHistoryStore::moveAside(std::string_view problem) {
    // Held on the damaged file while it is moved: a second program that found it damaged waits
    // here, then finds it gone (or the new store in its place) and leaves that alone.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return;
        }
        throw StoreFailure(errnoText("Could not move aside the damaged history file", path_, errno),
                           0);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto identity = [](const struct stat& info) { return FileIdentity{info.st_dev, info.st_ino}; };
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !file_ || identity(opened) != *file_) {
        return;
    }
    (void)::flock(fd, LOCK_EX);
    struct stat there {};
    if (::lstat(path_.c_str(), &there) != 0 || identity(there) != *file_) {
        logger_->info("The damaged history file {} was moved aside by another program", path_);
        return;
    }
    // Moved, not deleted: what it still holds may matter to its owner.
    const std::string stamp = path_ + ".corrupt-" + utcStamp();
    std::string aside = stamp;
    for (int n = 2; exists(aside) || exists(aside + "-wal") || exists(aside + "-shm"); ++n) {
        aside = stamp + "-" + std::to_string(n);
    }
    // The journals first: one left at the old name would be replayed into the new file.
    for (const char* suffix : {"-wal", "-shm"}) {
        (void)renameNoReplace(path_ + suffix, aside + suffix);
    }
    if (!renameNoReplace(path_, aside)) {
        throw StoreFailure(errnoText("Could not move aside the damaged history file", path_, errno),
                           0);
    }
    logger_->warn("The history file {} {}; moved it to {} and started a new one", path_, problem,
                  aside);
    movedAsideTo_ = aside;
}

void SqliteHistoryStore::connect() {
    // Programs that make (or convert) the store at the same moment can meet each other's locks
    // where SQLite does not wait (setting WAL on a new file, a first read): tried again until
    // the busy time-out.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMilliseconds);
    std::minstd_rand random(static_cast<unsigned>(::getpid()));
    for (;;) {
        try {
            connectOnce();
            return;
        } catch (const StoreFailure& failure) {
            closeConnection();
            if (!isBusy(failure.code()) || std::chrono::steady_clock::now() >= deadline) {
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
    }
}

void SqliteHistoryStore::connectOnce() {
    if (options_.create) {
        makeParentFolders(path_);
    }
    const auto info = prepareFiles(path_, options_.create);
    file_ = FileIdentity{info.st_dev, info.st_ino};
    const int code =
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Another program may have moved a damaged file aside since it was checked: this one is
    // tried again, as for a lock, on what is there now.
    struct stat now {};
    const bool replaced =
        ::lstat(path_.c_str(), &now) != 0 || FileIdentity{now.st_dev, now.st_ino} != *file_;
    if (replaced) {
        throw StoreFailure(path_ + " was replaced while it was opened", SQLITE_BUSY);
    }
    if (code != SQLITE_OK) {
        throw StoreFailure("Could not open " + path_ + ": " + sqlite3_errstr(code), code);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busyTimeoutMilliseconds);
    auto exec = [&](const char* sql) {
        char* message = nullptr;
        const int result = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
        if (result != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errstr(result);
            sqlite3_free(message);
            throw StoreFailure(path_ + ": " + text, result);
        }
    };
    // Before anything is written to it (WAL is a change to its header): a file that is not
    // ours stays as it was. Tables and their version are made in one transaction.
    // A file SQLite cannot read fails at the next step, as it would.
    sqlite3_stmt* query = nullptr;
    const bool notOurs =
        sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW && sqlite3_column_int(query, 0) == 0 && hasTables(db_);
    sqlite3_finalize(query);
    if (notOurs) {
        throw unversioned(path_);
    }
    // WAL lets the other writer's process and readers go on; NORMAL syncs at checkpoints only,
    // which may lose the last readings on a power cut but never corrupts the file.
    // The journal is checkpointed every 500 pages (about 2 MB) and cut back to 1 MB after, so
    // the files stay small; closing checkpoints the rest.
    exec(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=500;"
        " PRAGMA journal_size_limit=1048576;");
    migrate();
}

bool SqliteHistoryStore::connected(std::string_view what) {
    if (db_ != nullptr) {
        return true;
    }
    try {
        connect();
        return true;
    } catch (const StoreFailure& failure) {
        closeConnection();
        failed(what, failure.description(), failure.code(), failure.isDamagedSchema());
    }
    return db_ != nullptr;
}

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
            if (sqlite3_get_autocommit(db_) == 0) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            throw StoreFailure(path_ + ": " + text, result);
        }
    };
    exec("BEGIN IMMEDIATE");
    const int current = version();
    if (current > schemaVersion) {
        exec("ROLLBACK");
        throw refusal(path_ + " was written by a newer Tallyglass (schema " +
                      std::to_string(current) + ")");
    }
    if (current == 0 && hasTables(db_)) {
        exec("ROLLBACK");
        throw unversioned(path_);
    }
    for (int step = current; step < schemaVersion; ++step) {
        exec(kMigrations[step]);
    }
    exec("PRAGMA user_version=" + std::to_string(schemaVersion) + "; COMMIT");
}

void SqliteHistoryStore::closeConnection() {
    for (auto& [sql, prepared] : statements_) {
        sqlite3_finalize(prepared);
    }
    statements_.clear();
    sourceIds_.clear();
    if (db_ != nullptr) {
        // What this and the other connections committed goes into the main file, as far as no
        // reader holds it back; the last connection to close also removes the journal.
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void SqliteHistoryStore::close() {
    closeConnection();
}

void SqliteHistoryStore::failed(std::string_view what, std::string_view text, int code,
                                bool damaged) {
    const int primary = code & 0xff;
    if ((damaged || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) &&
        options_.replaceCorrupt && !replacedCorrupt_) {
        replacedCorrupt_ = true;
        closeConnection();
        try {
            moveAside(damaged ? "has tables but no schema version" : "was corrupt");
            connect();
            return;
        } catch (const StoreFailure& again) {
            closeConnection();
            failed(what, again.description(), again.code(), false);
            return;
        }
    }
    if (!isBusy(code)) {
        // Opened again at the next use: by then the disk may have room again, the mount be
        // writable, or the file have been replaced.
        closeConnection();
    }
    // A kind is the result code, or for a refused or missing file its reason.
    const std::string kind =
        primary == 0 || primary == SQLITE_CANTOPEN ? std::string(text) : std::to_string(primary);
    if (failures_.insert(std::string(what) + " " + kind).second) {
        logger_->warn("History {} skipped for {}: {}; tried again at the next reading", what, path_,
                      text);
    }
}

void SqliteHistoryStore::worked(std::string_view what) {
    const std::string prefix = std::string(what) + " ";
    bool had = false;
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (it->starts_with(prefix)) {
            it = failures_.erase(it);
            had = true;
        } else {
            ++it;
        }
    }
    if (had) {
        logger_->warn("History {} works again for {}", what, path_);
    }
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
    explicit Transaction(sqlite3* db) : db_(db) {
        const int code = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            throw StoreFailure(sqlite3_errmsg(db_), code);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        // A full disk or an I/O error may have rolled it back already.
        if (open_ && sqlite3_get_autocommit(db_) == 0) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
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

void SqliteHistoryStore::record(std::span<const HistoryReading> readings) {
    if (readings.empty() || !connected("write")) {
        return;
    }
    try {
        // The last rows and the new ones in one write transaction, so two writers apply the
        // plateau rule to each other's rows too.
        Transaction transaction(db_);
        for (const auto& reading : readings) {
            insertUnlessPlateau(reading);
        }
        transaction.commit();
        worked("write");
    } catch (const StoreFailure& failure) {
        // A rolled-back insert may have cached a source id that no longer exists.
        sourceIds_.clear();
        failed("write", failure.description(), failure.code(), false);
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

std::vector<HistoryReading> SqliteHistoryStore::readings(const HistoryQuery& query) {
    std::vector<HistoryReading> rows;
    if (!connected("read")) {
        return rows;
    }
    try {
        eachReading(query, [&](const HistoryReading& row) {
            rows.push_back(row);
            return true;
        });
        worked("read");
    } catch (const StoreFailure& failure) {
        failed("read", failure.description(), failure.code(), failure.isDamagedSchema());
        rows.clear();
    }
    return rows;
}

void SqliteHistoryStore::forEachReading(const HistoryQuery& query,
                                        const std::function<bool(const HistoryReading&)>& visit) {
    if (db_ == nullptr) {
        connect();
    }
    eachReading(query, visit);
}

void SqliteHistoryStore::eachReading(const HistoryQuery& query,
                                     const std::function<bool(const HistoryReading&)>& visit) {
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
    auto* select = statement(sql);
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
    // Reset on every way out, a throwing visitor's too, so the read ends with the call.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() { sqlite3_reset(statement); }
    } reset{select};
    HistoryReading row;
    auto text = [&](std::string& into, int column) {
        const auto* bytes = sqlite3_column_text(select, column);
        into.assign(bytes ? reinterpret_cast<const char*>(bytes) : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(select, column)));
    };
    std::string windowName;
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(select)) == SQLITE_ROW) {
        text(windowName, 2);
        // Rows of a window this version does not know are not its readings.
        const auto window = historyWindowFromRawName(windowName);
        if (!window) {
            continue;
        }
        row.at = instantFromSeconds(sqlite3_column_double(select, 0));
        text(row.limitId, 1);
        row.window = *window;
        row.usedPercent = sqlite3_column_double(select, 3);
        row.windowMinutes = sqlite3_column_int64(select, 4);
        row.resetsAt = instantFromSeconds(sqlite3_column_double(select, 5));
        text(row.source, 6);
        if (!visit(row)) {
            return;
        }
    }
    if (code != SQLITE_DONE) {
        throw StoreFailure(sqlite3_errmsg(db_), code);
    }
}

void SqliteHistoryStore::removeReadingsBefore(Instant cutoff) {
    if (!connected("clean-up")) {
        return;
    }
    try {
        Transaction transaction(db_);
        auto* readings = statement("DELETE FROM readings WHERE at < ?1");
        sqlite3_bind_double(readings, 1, secondsSinceEpoch(cutoff));
        run(db_, readings);
        const bool removed = sqlite3_changes(db_) > 0;
        // A window that reset before the cutoff is over: its marks say nothing any more.
        auto* marks = statement("DELETE FROM marks WHERE resets_at < ?1");
        sqlite3_bind_double(marks, 1, secondsSinceEpoch(cutoff));
        run(db_, marks);
        if (removed) {
            run(db_,
                statement("DELETE FROM sources WHERE id NOT IN (SELECT source_id FROM readings)"));
        }
        transaction.commit();
        sourceIds_.clear();
        worked("clean-up");
    } catch (const StoreFailure& failure) {
        sourceIds_.clear();
        failed("clean-up", failure.description(), failure.code(), false);
    }
}

bool SqliteHistoryStore::hasMark(std::string_view kind, std::string_view limitId,
                                 Instant resetsAt) {
    if (!connected("read")) {
        return false;
    }
    try {
        auto* select =
            statement("SELECT 1 FROM marks WHERE kind = ?1 AND limit_id = ?2 AND resets_at = ?3");
        bindText(select, 1, kind);
        bindText(select, 2, limitId);
        sqlite3_bind_double(select, 3, secondsSinceEpoch(resetsAt));
        const int code = sqlite3_step(select);
        sqlite3_reset(select);
        if (code != SQLITE_ROW && code != SQLITE_DONE) {
            throw StoreFailure(sqlite3_errmsg(db_), code);
        }
        worked("read");
        return code == SQLITE_ROW;
    } catch (const StoreFailure& failure) {
        failed("read", failure.description(), failure.code(), false);
    }
    return false;
}

void SqliteHistoryStore::setMark(std::string_view kind, std::string_view limitId, Instant resetsAt,
                                 bool present) {
    if (!connected("write")) {
        return;
    }
    try {
        auto* change = statement(present ? "INSERT OR IGNORE INTO marks(kind, limit_id, resets_at)"
                                           " VALUES(?1, ?2, ?3)"
                                         : "DELETE FROM marks WHERE kind = ?1 AND limit_id = ?2 AND"
                                           " resets_at = ?3");
        bindText(change, 1, kind);
        bindText(change, 2, limitId);
        sqlite3_bind_double(change, 3, secondsSinceEpoch(resetsAt));
        run(db_, change);
        worked("write");
    } catch (const StoreFailure& failure) {
        failed("write", failure.description(), failure.code(), false);
    }
}

}  // namespace tallyglass
