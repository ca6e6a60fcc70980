/*
 * Tests a SQLite history of usage readings: which readings earn a row, how a snapshot becomes
 * rows, and what the store does with old, newer, damaged, foreign, locked or full files. Store
 * tests work in a temporary folder of their own and open the store either through open, which
 * throws an Error, or through openForMonitor, which logs a warning and returns null. Results are
 * checked through the store, through the file itself and through captured log lines. Some cases
 * need root or a tmpfs and are left out without them, and two tests fork children to write at the
 * same time.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/SqliteHistoryStore.h"
#include "support/LogCapture.h"

namespace tallyglass {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Base moment in seconds. The migration test writes the same number into its SQL as 1800000000, so
// the two have to change together.
constexpr double kT0 = 1'800'000'000;

// Two calls with the same arguments give equal readings, which lets the tests compare whole rows.
// The defaults are a weekly window of 10080 minutes (7 days) that resets 900000 s after kT0; the
// length stays 10080 even when another window is passed.
HistoryReading reading(double at, double used, std::string limitId = "codex",
                       HistoryWindow window = HistoryWindow::weekly, double resetsAt = kT0 + 9e5) {
    return {instantFromSeconds(at),       std::move(limitId), window, used, 10080,
            instantFromSeconds(resetsAt), "/usr/bin/codex"};
}

// Owns a new folder for one test and deletes it with its contents at the end of the scope. Declare
// it before stores and mounts inside it, so that those are destroyed first.
class TemporaryFolder {
public:
    TemporaryFolder() {
        // mkdtemp writes the unique name over the XXXXXX in place, so it needs a string that can
        // be changed.
        std::string pattern = (fs::temp_directory_path() / "tallyglass-history-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        // Entries cannot be removed from a folder without write permission, so the owner's rights
        // come back first. Errors go into a variable nobody reads, because a destructor must not
        // throw.
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A tmpfs of its own (root only: mount(2)); skipped where the machine does not allow it.
class SmallFileSystem {
public:
    // A mount that fails is no error here: mounted() stays false and the test decides to skip. The
    // options are those of tmpfs, such as "size=256k,mode=0700".
    explicit SmallFileSystem(const fs::path& at, const std::string& options,
                             unsigned long flags = 0)
        : path_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) == 0;
    }
    // Unmounts just what the constructor mounted. This has to happen before the TemporaryFolder
    // around it is deleted, since a mount point cannot be removed; MNT_DETACH works even while
    // files in it are open.
    ~SmallFileSystem() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    bool remountReadOnly() {
        return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    fs::path path_;
    bool mounted_ = false;
};

// Reads the version over a connection of its own, past the store, and read-only so that looking
// changes nothing. Gives -1 when the query yields no row; a database where the version was never
// set gives 0.
int userVersion(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &query, nullptr);
    const int version = sqlite3_step(query) == SQLITE_ROW ? sqlite3_column_int(query, 0) : -1;
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(query);
    sqlite3_close(db);
    return version;
}

// Uses the default options, under which a missing file is made together with its folders.
std::unique_ptr<SqliteHistoryStore> openStore(const fs::path& file) {
    return SqliteHistoryStore::open(file.string(), {});
}

TEST(HistoryRulesTest, PlateausAreStoredEveryHalfHour) {
    const auto last = reading(kT0, 37);
    struct Case {
        const char* what;
        HistoryReading next;
        bool stored;
    };
    // Starts from a reading that would not be stored, same values 5 s on, and changes one field,
    // so a true result comes from that field alone.
    auto moved = [&](auto change) {
        auto next = reading(kT0 + 5, 37);
        change(next);
        return next;
    };
    // The half hour is inclusive: 1799 s after the last reading an equal one is dropped, at 1800 s
    // it is stored. A reading older than the last one is stored whatever its values.
    const Case cases[] = {
        {"same, 5 s on", reading(kT0 + 5, 37), false},
        {"same, 29:59 on", reading(kT0 + 1799, 37), false},
        {"same, 30 min on", reading(kT0 + 1800, 37), true},
        {"used changed", reading(kT0 + 5, 37.5), true},
        {"reset moved", moved([](auto& r) { r.resetsAt += Seconds(1); }), true},
        {"window length changed", moved([](auto& r) { r.windowMinutes = 300; }), true},
        {"source changed", moved([](auto& r) { r.source = "/opt/codex"; }), true},
        {"clock set back", reading(kT0 - 60, 37), true},
    };
    // With no earlier reading to compare with, the first one is stored.
    EXPECT_TRUE(HistoryRules::shouldStore(std::nullopt, last));
    for (const auto& c : cases) {
        EXPECT_EQ(HistoryRules::shouldStore(last, c.next), c.stored) << c.what;
    }
}

TEST(HistoryRulesTest, ASnapshotGivesARowPerLimitAndWindowItHas) {
    // The first number is the used percentage, which comes back in the rows below as 95 and 60.
    const RateLimitShortWindow week{95, 5, 10080, instantFromSeconds(kT0 + 9e5)};
    const RateLimitShortWindow hours{60, 40, 300, instantFromSeconds(kT0 + 9e3)};
    RateLimitSnapshot snapshot;
    snapshot.limitId = "codex";
    snapshot.usedPercent = 37.5;
    snapshot.windowDurationMins = 10080;
    snapshot.checkedAt = instantFromSeconds(kT0);
    snapshot.sourcePath = "/usr/bin/codex";
    snapshot.shortWindow = hours;
    // The third member becomes a weekly row and the fourth a short one. So "spark" gives two rows,
    // "mini" one and "empty" none; with the two of the main limit that makes five.
    snapshot.extraLimits = {
        {"spark", "GPT-5.3-Codex-Spark", week, hours, std::nullopt},
        {"mini", std::nullopt, std::nullopt, hours, std::nullopt},
        {"empty", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // Ids already written would mix into those limits' series.
        {"codex", std::nullopt, week, std::nullopt, std::nullopt},
        {"spark", std::nullopt, week, std::nullopt, std::nullopt},
    };
    using Row = std::tuple<std::string, HistoryWindow, double, std::int64_t>;
    // Reduces each row to the fields that differ, after checking that moment and source are those
    // of the snapshot.
    auto rows = [](const RateLimitSnapshot& from) {
        std::vector<Row> found;
        for (const auto& row : historyReadings(from)) {
            EXPECT_EQ(row.at, from.checkedAt);
            EXPECT_EQ(row.source, from.sourcePath);
            found.emplace_back(row.limitId, row.window, row.usedPercent, row.windowMinutes);
        }
        return found;
    };
    EXPECT_THAT(rows(snapshot),
                ::testing::ElementsAre(Row{"codex", HistoryWindow::weekly, 37.5, 10080},
                                       Row{"codex", HistoryWindow::shortWindow, 60, 300},
                                       Row{"spark", HistoryWindow::weekly, 95, 10080},
                                       Row{"spark", HistoryWindow::shortWindow, 60, 300},
                                       Row{"mini", HistoryWindow::shortWindow, 60, 300}));

    // Without a weekly window the main reading is its short one.
    RateLimitSnapshot shortOnly = snapshot;
    shortOnly.isWeekly = false;
    shortOnly.windowDurationMins = 300;
    // With the short window and the extra limits gone, just the main reading can give a row: 37.5
    // percent of 300 minutes.
    shortOnly.shortWindow.reset();
    shortOnly.extraLimits.clear();
    EXPECT_THAT(rows(shortOnly),
                ::testing::ElementsAre(Row{"codex", HistoryWindow::shortWindow, 37.5, 300}));
}

TEST(HistoryStoreTest, ANewFileIsPrivateInPrivateFoldersAndAtTheCurrentVersion) {
    TemporaryFolder folder;
    // Neither "state" nor "tallyglass" exists yet, so the store has to make both, each with mode
    // 0700.
    const auto file = folder.path() / "state" / "tallyglass" / "history.sqlite3";
    auto store = openStore(file);
    store->record(reading(kT0, 10));
    EXPECT_EQ(userVersion(file), SqliteHistoryStore::schemaVersion);
    for (const auto& made : {file.parent_path(), file.parent_path().parent_path()}) {
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    }
    // SQLite keeps the -wal and -shm files beside a database in WAL mode while it is open, so the
    // store must still be alive here. They hold the same readings and need the same mode, 0600.
    for (const auto& suffix : {"", "-wal", "-shm"}) {
        const fs::path part = file.string() + suffix;
        ASSERT_TRUE(fs::exists(part)) << part;
        EXPECT_EQ(fs::status(part).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << part;
    }
}

TEST(HistoryStoreTest, StoresReadsAndFiltersInTimeOrder) {
    TemporaryFolder folder;
    auto store = openStore(folder.path() / "h.sqlite3");
    store->record(reading(kT0 + 60, 11));
    store->record(reading(kT0, 10));  // out of order: the clock was set back
    store->record(reading(kT0 + 30, 50, "codex", HistoryWindow::shortWindow));
    store->record(reading(kT0 + 90, 3, "other"));
    // Measured against the newest reading by time, 11 at kT0 + 60. Against the last one written,
    // 10 at kT0, it would count as a change and be stored.
    store->record(reading(kT0 + 120, 11));  // a plateau: not stored

    auto all = store->readings({});
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], reading(kT0, 10));
    // By time the rows are kT0, + 30 (the short window), + 60 and + 90 (the other limit).
    EXPECT_EQ(all[1].window, HistoryWindow::shortWindow);
    EXPECT_EQ(all[3].limitId, "other");

    HistoryQuery query;
    query.limitId = "codex";
    query.window = HistoryWindow::weekly;
    query.since = instantFromSeconds(kT0 + 1);
    EXPECT_THAT(store->readings(query), ::testing::ElementsAre(reading(kT0 + 60, 11)));
    query = {};
    // The end is exclusive: the rows at kT0 and kT0 + 30 count, the one at kT0 + 60 does not. The
    // short window's row passes the reset filter because reading() gave it the same reset.
    query.until = instantFromSeconds(kT0 + 60);
    query.resetsAt = instantFromSeconds(kT0 + 9e5);
    EXPECT_EQ(store->readings(query).size(), 2u);
    // Values go in as parameters: text that looks like SQL is only text.
    query = {};
    query.limitId = "codex' OR '1'='1";
    EXPECT_TRUE(store->readings(query).empty());
}

TEST(HistoryStoreTest, RemovesReadingsAndMarksBeforeTheCutoff) {
    TemporaryFolder folder;
    auto store = openStore(folder.path() / "h.sqlite3");
    store->record(reading(kT0, 10));
    store->record(reading(kT0 + 100, 20));
    store->setMark("paceAlert", "codex", instantFromSeconds(kT0 + 50), true);
    store->setMark("paceAlert", "codex", instantFromSeconds(kT0 + 9e5), true);
    // A reading exactly at the cutoff stays. Marks are judged by the instant they were set for:
    // kT0 + 50 goes, kT0 + 9e5 stays.
    store->removeReadingsBefore(instantFromSeconds(kT0 + 100));
    EXPECT_THAT(store->readings({}), ::testing::ElementsAre(reading(kT0 + 100, 20)));
    EXPECT_FALSE(store->hasMark("paceAlert", "codex", instantFromSeconds(kT0 + 50)));
    EXPECT_TRUE(store->hasMark("paceAlert", "codex", instantFromSeconds(kT0 + 9e5)));
    // Setting a mark to false takes it away again.
    store->setMark("paceAlert", "codex", instantFromSeconds(kT0 + 9e5), false);
    EXPECT_FALSE(store->hasMark("paceAlert", "codex", instantFromSeconds(kT0 + 9e5)));
}

TEST(HistoryStoreTest, MigratesAFileOfVersionOne) {
    TemporaryFolder folder;
    const auto file = folder.path() / "h.sqlite3";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Plain SQL rather than the store, so the old layout stays fixed when the current one changes.
    // The first row equals reading(kT0, 10): its reset, 1800900000, is kT0 + 9e5.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE readings(at REAL NOT NULL, limit_id TEXT NOT NULL,"
                           " window TEXT NOT NULL, used_percent REAL NOT NULL,"
                           " window_minutes INTEGER NOT NULL, resets_at REAL NOT NULL,"
                           " source TEXT NOT NULL);"
                           "INSERT INTO readings VALUES(1800000000, 'codex', 'weekly', 10, 10080,"
                           " 1800900000, '/usr/bin/codex');"
                           "INSERT INTO readings VALUES(1800000060, 'codex', 'weekly', 11, 10080,"
                           " 1800900000, '/usr/bin/codex');"
                           "INSERT INTO readings VALUES(1800000030, 'codex', 'short', 50, 300,"
                           " 1800900000, 'Fixture: x');"
                           "PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    auto store = openStore(file);
    // Opening alone brings the file up to date; nothing has been written through the store yet.
    EXPECT_EQ(userVersion(file), SqliteHistoryStore::schemaVersion);
    const auto rows = store->readings({});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], reading(kT0, 10));
    // Inserted last but read second, since its time lies between the other two.
    EXPECT_EQ(rows[1].source, "Fixture: x");
    EXPECT_EQ(rows[1].windowMinutes, 300);
    EXPECT_EQ(rows[2], reading(kT0 + 60, 11));
    // The marks came with the migration.
    store->setMark("paceAlert", "codex", instantFromSeconds(kT0), true);
    EXPECT_TRUE(store->hasMark("paceAlert", "codex", instantFromSeconds(kT0)));
}

TEST(HistoryStoreTest, RefusesAFileOfANewerVersion) {
    TemporaryFolder folder;
    const auto file = folder.path() / "h.sqlite3";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The version alone is enough; the file holds no tables.
    sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    testing::LogCapture log;
    // A newer file is neither used nor moved aside: there is no store, one line in the log, and
    // the version below is still 99.
    EXPECT_EQ(SqliteHistoryStore::openForMonitor(file.string()), nullptr);
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(HasSubstr("newer Tallyglass (schema 99)")));
    EXPECT_EQ(userVersion(file), 99);
}

// Tables that no version of ours made without also setting user_version.
void makeUnversionedFile(const fs::path& file) {
    // The ASSERT macros return from the function they stand in, so this helper has to be void, and
    // a failure here does not by itself stop the test that called it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // user_version is left at 0, its value in a new database.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE readings(x); INSERT INTO readings VALUES(42);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

// Binary mode keeps every byte as it is. A file that cannot be opened reads as empty.
std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(HistoryStoreTest, ADamagedFileIsMovedAsideWithOneWarning) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* warning;
    };
    const Case cases[] = {
        {"not a database",
         [](const fs::path& file) { std::ofstream(file) << std::string(8192, 'x'); },
         "was corrupt; moved it to "},
        {"tables but no schema version", makeUnversionedFile,
         "has tables but no schema version; moved it to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder folder;
        const auto file = folder.path() / "history.sqlite3";
        c.make(file);
        // Taken before the store sees the file, to show later that the copy holds the same bytes.
        const std::string before = contentOf(file);

        testing::LogCapture log;
        auto store = SqliteHistoryStore::openForMonitor(file.string());
        ASSERT_NE(store, nullptr);
        // The store that takes the damaged file's place has to work at once, with just this
        // reading in it.
        store->record(reading(kT0, 10));
        EXPECT_EQ(store->readings({}).size(), 1u);
        ASSERT_TRUE(store->movedAsideTo());
        // MatchesRegex has to match the whole path, so a copy with anything after the time stamp
        // would fail. The stamp is eight digits, a T, six digits and a Z.
        EXPECT_THAT(*store->movedAsideTo(),
                    ::testing::MatchesRegex(".*/history\\.sqlite3\\.corrupt-[0-9]{8}T[0-9]{6}Z"));
        // Compared inside EXPECT_TRUE so that a failure does not print thousands of bytes.
        EXPECT_TRUE(contentOf(*store->movedAsideTo()) == before);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_THAT(log.lines().front(), HasSubstr(c.warning + *store->movedAsideTo()));
    }
}

TEST(HistoryStoreTest, TheHistoryCommandNeitherMakesNorReplacesAFile) {
    TemporaryFolder folder;
    const auto file = folder.path() / "history.sqlite3";
    // Inside this test the name hides the reading() helper. With both options off, a missing or
    // damaged file is an Error and the folder stays as it was.
    const SqliteHistoryStore::Options reading{.create = false, .replaceCorrupt = false};
    try {
        SqliteHistoryStore::open(file.string(), reading);
        // Reached only when open did not throw.
        ADD_FAILURE() << "opened a missing file";
    } catch (const Error& error) {
        EXPECT_EQ(error.description(), "No history at " + file.string());
    }
    EXPECT_FALSE(fs::exists(file));
    std::ofstream(file) << std::string(4096, 'x');
    EXPECT_THROW(SqliteHistoryStore::open(file.string(), reading), Error);
    // Still in its place at its full size, neither moved nor overwritten.
    EXPECT_EQ(fs::file_size(file), 4096u);
}

TEST(HistoryStoreTest, AReadOnlyFolderGivesOneWarningAndNoStore) {
    TemporaryFolder folder;
    const auto place = folder.path() / "ro";
    // Filled only for root. Declared after the folder, so it is unmounted before the folder is
    // deleted.
    std::optional<SmallFileSystem> readOnly;
    if (::geteuid() == 0) {
        // Root writes through permission bits: a read-only mount it is.
        readOnly.emplace(place, "size=1m,mode=0700", MS_RDONLY);
        if (!readOnly->mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
    } else {
        fs::create_directories(place);
        // The folder has to exist before it loses its write permission; from then on no file can
        // be made in it.
        fs::permissions(place, fs::perms::owner_read | fs::perms::owner_exec);
    }
    testing::LogCapture log;
    EXPECT_EQ(SqliteHistoryStore::openForMonitor((place / "history.sqlite3").string()), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines().front(), HasSubstr("History is off"));
}

// Counts rows from the given moment on, that moment included: the full disk test stores its first
// new reading exactly at it and expects all 20.
std::size_t rowsSince(SqliteHistoryStore& store, double at) {
    HistoryQuery query;
    query.since = instantFromSeconds(at);
    return store.readings(query).size();
}

TEST(HistoryStoreTest, AFullDiskSkipsReadingsUntilItHasRoomAgain) {
    TemporaryFolder folder;
    SmallFileSystem small(folder.path() / "small", "size=256k,mode=0700");
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const auto file = folder.path() / "small" / "history.sqlite3";
    const auto fillerPath = folder.path() / "small" / "filler";
    // The schema and a first row are written while there is still room, so the failure to come
    // hits a store that is already open.
    auto store = openStore(file);
    store->record(reading(kT0, 0));
    {
        // Fill what is left.
        std::ofstream filler(fillerPath, std::ios::binary);
        const std::string block(4096, '\0');
        // Writes 4096 bytes at a time until the stream fails, which is when the file system is
        // full.
        while (filler.write(block.data(), block.size())) {
        }
    }
    testing::LogCapture log;
    int i = 1;
    // Some readings may still fit into space the store's files already have, so it goes on until
    // one fails. The limit of 4000 ends the loop if none does.
    for (; i <= 4000 && !store->isFailing(); ++i) {
        // The percentage differs from the one before, 99 being followed by 0, so no reading is
        // dropped as a plateau.
        store->record(reading(kT0 + i, i % 100));
    }
    ASSERT_TRUE(store->isFailing()) << "the disk never filled";
    // Twenty more readings while the store is failing must not add to the log.
    for (int more = 0; more < 20; ++more, ++i) {
        store->record(reading(kT0 + i, i % 100));
    }
    // One warning, and it names the disk, not what a rollback after it said.
    ASSERT_EQ(log.lines().size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_THAT(log.lines().front(), HasSubstr("History write skipped for " + file.string()));
    EXPECT_THAT(log.lines().front(), HasSubstr("database or disk is full"));

    // Room again: the next readings are stored, and one line says so.
    fs::remove(fillerPath);
    // Past every time used so far, as i cannot exceed 4021, so counting from here finds just the
    // new readings.
    const double later = kT0 + 10000;
    for (int j = 0; j < 20; ++j) {
        store->record(reading(later + j, 50 + j));
    }
    EXPECT_FALSE(store->isFailing());
    ASSERT_EQ(log.lines().size(), 2u) << ::testing::PrintToString(log.lines());
    EXPECT_THAT(log.lines().back(), HasSubstr("History write works again for " + file.string()));
    EXPECT_EQ(rowsSince(*store, later), 20u);
    // Counted again over a new connection, to show that the rows are in the database and not just
    // known to the first store.
    EXPECT_EQ(rowsSince(*openStore(file), later), 20u);
}

TEST(HistoryStoreTest, AWriteLockHeldPastTheTimeOutSkipsThatReadingOnly) {
    TemporaryFolder folder;
    const auto file = folder.path() / "h.sqlite3";
    auto store = openStore(file);
    store->record(reading(kT0, 1));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without writing anything, and holds it until
    // the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::LogCapture log;
    // Both writes run into the lock and are dropped, but only the first one is logged.
    store->record(reading(kT0 + 10, 2));
    store->record(reading(kT0 + 20, 3));
    ASSERT_EQ(log.lines().size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_THAT(log.lines().front(), HasSubstr("History write skipped"));
    EXPECT_THAT(log.lines().front(), HasSubstr("database is locked"));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    store->record(reading(kT0 + 30, 4));
    EXPECT_THAT(log.lines().back(), HasSubstr("History write works again"));
    // The readings at + 10 and + 20 were not kept for later: after the lock is gone only the new
    // one is added.
    EXPECT_THAT(store->readings({}), ::testing::ElementsAre(reading(kT0, 1), reading(kT0 + 30, 4)));
}

TEST(HistoryStoreTest, TwoProcessesWritingAtOnceLoseNoRow) {
    TemporaryFolder folder;
    const auto file = folder.path() / "h.sqlite3";
    openStore(file);  // made (and migrated) once before the race
    constexpr int kRows = 300;
    // Runs once in each process and opens a store there, because an SQLite connection must not be
    // carried across a fork. The used value rises with each step, so none of the 300 readings is a
    // plateau.
    auto write = [&](const std::string& limitId) {
        auto store = openStore(file);
        for (int i = 0; i < kRows; ++i) {
            store->record(reading(kT0 + i, i, limitId));
        }
        return !store->isFailing();
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which runs no destructors; a normal return would delete the
    // folder under the parent and go on with the remaining tests. Its exit status carries the
    // result.
    if (child == 0) {
        ::_exit(write("watch") ? 0 : 1);
    }
    EXPECT_TRUE(write("tray"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto store = openStore(file);
    for (const std::string limitId : {"tray", "watch"}) {
        HistoryQuery query;
        query.limitId = limitId;
        // 300 rows for each limit: a write that gave up on the other process's lock would leave
        // fewer.
        EXPECT_EQ(store->readings(query).size(), static_cast<std::size_t>(kRows)) << limitId;
    }
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

// Looks at the path itself and does not follow a link. The mask keeps the nine permission bits and
// drops the sticky bit and its like.
fs::perms modeOf(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::all;
}

TEST(HistoryStoreTest, OnlyThisUsersOwnFileInAFolderClosedToOthersIsUsed) {
    constexpr uid_t kOther = 4242;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& file)> arrange;
        std::string reason;  // after "History is off: "; empty when the store is used
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"another user's file, open to all",
         [](const fs::path&, const fs::path& file) {
             // Giving a file to another user takes root, hence the needsRoot mark on this case.
             ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
             // Mode 0776: this user could read and write the file, so it is the owner that has to
             // be the reason.
             fs::permissions(file, fs::perms::all & ~fs::perms::others_exec);
         },
         "belongs to another user (uid 4242)", true},
        {"a link to a store",
         [](const fs::path& folder, const fs::path& file) {
             // The store behind the link is a good one, so the link alone is the reason for
             // refusing it.
             fs::rename(file, folder / "real.sqlite3");
             fs::create_symlink(folder / "real.sqlite3", file);
         },
         "is a symbolic link"},
        {"a folder anyone can write to",
         [](const fs::path& folder, const fs::path&) { fs::permissions(folder, fs::perms::all); },
         "other users can write to the folder"},
        {"a sticky folder anyone can write to, as /tmp",
         [](const fs::path& folder, const fs::path&) {
             // The sticky bit keeps others from deleting the file but not from adding files beside
             // it, so it does not make the folder acceptable.
             fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
         },
         "other users can write to the folder"},
        {"a folder its group can write to",
         [](const fs::path& folder, const fs::path&) {
             fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all);
         },
         "other users can write to the folder"},
        {"another user's folder",
         [](const fs::path& folder, const fs::path&) {
             ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
         },
         "belongs to another user (uid 4242)", true},
        {"another user's journal beside it",
         [](const fs::path&, const fs::path& file) {
             const fs::path wal = file.string() + "-wal";
             // Makes an empty file. With round brackets this would declare a variable called wal
             // instead.
             std::ofstream{wal};
             ASSERT_EQ(::chown(wal.c_str(), kOther, kOther), 0);
         },
         "-wal belongs to another user (uid 4242)", true},
        {"this user's file open to all",
         [](const fs::path&, const fs::path& file) { fs::permissions(file, fs::perms::all); }, ""},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !root) {
            continue;  // only root can give a file away
        }
        SCOPED_TRACE(c.what);
        TemporaryFolder top;
        const auto folder = top.path() / "state";
        const auto file = folder / "history.sqlite3";
        // Each case starts from a good store with one reading, closed again at the end of this
        // statement.
        openStore(file)->record(reading(kT0, 10));
        // Leaves the main file alone in the folder, whether or not closing removed the journals;
        // removing a missing file is no error.
        fs::remove(file.string() + "-wal");
        fs::remove(file.string() + "-shm");
        c.arrange(folder, file);
        testing::LogCapture log;
        auto store = SqliteHistoryStore::openForMonitor(file.string());
        if (c.reason.empty()) {
            ASSERT_NE(store, nullptr);
            store->record(reading(kT0 + 60, 20));
            // The earlier reading and the new one: the file was taken over as it is and not
            // replaced by a new one.
            EXPECT_EQ(store->readings({}).size(), 2u);
            // Its journals are private, whatever mode the file had.
            for (const char* suffix : {"", "-wal", "-shm"}) {
                // The file was opened up to 0777 by its case and has to be back at 0600 as well.
                EXPECT_EQ(modeOf(file.string() + suffix),
                          fs::perms::owner_read | fs::perms::owner_write)
                    << suffix;
            }
            EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
        } else {
            EXPECT_EQ(store, nullptr);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_THAT(log.lines().front(), HasSubstr("History is off: "));
            EXPECT_THAT(log.lines().front(), HasSubstr(c.reason));
            // Opening a database in WAL mode would make a -shm file, so its absence shows that the
            // refusal came before that.
            EXPECT_FALSE(fs::exists(file.string() + "-shm"));
        }
        // TemporaryFolder gives rights back only to the top folder, so this one is reset here.
        fs::permissions(folder, fs::perms::owner_all);
    }
}

TEST(HistoryStoreTest, TheHistoryCommandNamesAFileWithTablesButNoVersion) {
    TemporaryFolder folder;
    const auto file = folder.path() / "history.sqlite3";
    makeUnversionedFile(file);
    try {
        SqliteHistoryStore::open(file.string(), {.create = false, .replaceCorrupt = false});
        ADD_FAILURE() << "the history command read it as a store";
    } catch (const Error& error) {
        // The message says nothing of a move, because replaceCorrupt is off.
        EXPECT_EQ(error.description(), file.string() + " has tables but no schema version");
    }
    // The refused file was not given a version either.
    EXPECT_EQ(userVersion(file), 0);
}

// Children that each open the store at path and write one reading of their own limit as soon as
// the parent lets them all go; each one's log when it kept no history (empty when it did).
std::vector<std::string> raceToTheStore(const fs::path& file, int children) {
    // Nothing is ever written to the gate. A read on it returns once every write end is closed,
    // which is why each child closes the copy it inherits before it waits.
    int gate[2];
    EXPECT_EQ(::pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> running;
    for (int i = 0; i < children; ++i) {
        // One pipe for each child, so that the reports cannot mix and an empty one can be told to
        // belong to a child that kept history.
        int report[2];
        EXPECT_EQ(::pipe(report), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            ::close(report[0]);
            // The child captures its own log, as the parent cannot see lines logged in another
            // process.
            testing::LogCapture log;
            char go = 0;
            (void)!::read(gate[0], &go, 1);
            auto store = SqliteHistoryStore::openForMonitor(file.string());
            if (store) {
                // Every child writes the same moment and value, so without a limit of its own a
                // child's reading would be dropped as a plateau of another's.
                store->record(reading(kT0, 10, "child" + std::to_string(i)));
            }
            if (!store || store->isFailing()) {
                std::string text = "child " + std::to_string(i) + ":";
                for (const auto& line : log.lines()) {
                    text += " " + line;
                }
                (void)!::write(report[1], text.data(), text.size());
            }
            ::_exit(0);
        }
        ::close(report[1]);
        // The parent has just closed its write end; otherwise the read loop below would never see
        // the end of this report.
        running.emplace_back(pid, report[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // every child's read returns at once
    std::vector<std::string> failures;
    for (const auto& [pid, report] : running) {
        std::string text;
        char buffer[4096];
        // Reads until the child has closed its end by exiting, so reports are collected one child
        // after another and a long one is not cut off.
        for (ssize_t got; (got = ::read(report, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(report);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal may have left an empty report, which would look like success,
        // so it gets a text of its own.
        failures.push_back(WIFEXITED(status) ? text : "child died");
    }
    return failures;
}

TEST(HistoryStoreTest, ProgramsMeetingOneStoreAtOnceAllKeepHistoryAndLoseNoFile) {
    constexpr int kChildren = 6;
    constexpr int kRounds = 8;
    // Whether the children really collide depends on timing, so both cases are repeated in fresh
    // folders.
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        for (const bool damaged : {false, true}) {
            SCOPED_TRACE(damaged ? "a damaged store" : "no store yet");
            TemporaryFolder folder;
            const auto file = folder.path() / "history.sqlite3";
            const std::string garbage(8192, 'x');
            if (damaged) {
                std::ofstream(file) << garbage;
            }
            testing::LogCapture quiet;
            // An empty report from each child means that it got a store and its write went
            // through.
            EXPECT_THAT(raceToTheStore(file, kChildren), ::testing::Each(::testing::IsEmpty()));
            // One store that every child wrote to, and the damaged file kept whole beside it.
            EXPECT_EQ(openStore(file)->readings({}).size(), static_cast<std::size_t>(kChildren));
            std::vector<fs::path> aside;
            for (const auto& entry : fs::directory_iterator(folder.path())) {
                // Journals moved along with the damaged file carry its name plus a suffix and do
                // not count as copies.
                if (entry.path().filename().string().find(".corrupt-") != std::string::npos &&
                    !entry.path().string().ends_with("-shm") &&
                    !entry.path().string().ends_with("-wal")) {
                    aside.push_back(entry.path());
                }
            }
            // All six met the damaged file, but it may be moved just once; with no store to begin
            // with nothing is moved.
            ASSERT_EQ(aside.size(), damaged ? 1u : 0u) << ::testing::PrintToString(aside);
            if (damaged) {
                std::ifstream copy(aside.front());
                // A second move to the same name would have put other bytes here.
                EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(copy), {}) == garbage)
                    << "the damaged file's copy was replaced";
            }
        }
    }
}

TEST(HistoryStoreTest, AMoveAsideNeverReplacesAnEarlierCopy) {
    TemporaryFolder folder;
    const auto file = folder.path() / "history.sqlite3";
    std::vector<std::string> copies;
    for (const char* content : {"first", "second", "third"}) {
        // Filled with the first letter of the word, so each round's copy can be told by its
        // content: f, s or t.
        std::ofstream(file) << std::string(8192, *content);
        auto store = SqliteHistoryStore::openForMonitor(file.string());
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->movedAsideTo());
        copies.push_back(*store->movedAsideTo());
        // The store has to be closed before its file is removed, so that the next round starts
        // from a damaged file alone.
        store.reset();
        fs::remove(file);
    }
    // Within one second the stamps are the same: the later copies get a number.
    for (std::size_t i = 0; i < copies.size(); ++i) {
        std::ifstream copy(copies[i]);
        // Indexing "fst" gives the letter of the round: copy 0 has to hold f, copy 1 s and copy 2
        // t.
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(copy), {}) ==
                    std::string(8192, "fst"[i]))
            << copies[i] << " was replaced";
    }
    // Three different names as well as three contents.
    EXPECT_EQ(std::set<std::string>(copies.begin(), copies.end()).size(), 3u);
}

TEST(HistoryStoreTest, ClosingPutsEveryReadingIntoTheMainFile) {
    TemporaryFolder folder;
    const auto file = folder.path() / "history.sqlite3";
    auto store = openStore(file);
    // Another program (a --watch beside the tray) keeps its connection open meanwhile.
    auto other = openStore(file);
    // Written by the other connection, yet it has to reach the main file through the close below
    // too.
    other->record(reading(kT0, 5, "other"));
    for (int i = 0; i < 5; ++i) {
        store->record(reading(kT0 + i, i));
    }
    // SQLite itself moves the journal into the main file on closing only when the last connection
    // goes. The other one is still open, so close has to see to it.
    store->close();
    const auto copy = folder.path() / "copy" / "history.sqlite3";
    fs::create_directories(copy.parent_path());
    // The main file is copied without its -wal, so a reading still waiting in the journal would be
    // missing from the copy.
    fs::copy_file(file, copy);
    // Five readings of this store and one of the other.
    EXPECT_EQ(openStore(copy)->readings({}).size(), 6u);
    // A use after closing opens the store again.
    store->record(reading(kT0 + 100, 50));
    // The six from before and the one written after closing.
    EXPECT_EQ(store->readings({}).size(), 7u);
    other.reset();
    store.reset();
    // With both connections gone SQLite removes the journal, so the store that was opened again
    // must have been closed properly as well.
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
}

}  // namespace
}  // namespace tallyglass
