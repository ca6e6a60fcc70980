// The feed fetcher against a loopback HTTPS server (feed_server.py) with a certificate
// authority made for the run and trusted only by these tests.
#include "update/FeedFetcherProgram.h"
#include "update/HttpsFeedFetcher.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "UpdateFakes.h"
#include "UpdateTestSupport.h"
#include "update/AppUpdater.h"
#include "update/UpdateFeed.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using testing::processEventsUntil;

// Fetches feeds with HttpsFeedFetcher from a Python server running as a child process on loopback
// ports. FeedServer starts it, reads one line of JSON with the ports and the path of the
// certificate authority, and builds addresses from them. The fixture shares one server among its
// tests. Its settings() adds the test authority to an address, and fetch() runs one request and
// turns the event loop until the result is there. The last test puts the same fetcher under a
// whole AppUpdater.
class FeedServer {
public:
    FeedServer() {
        process_.setProgram(TALLYGLASS_TEST_PYTHON);
        process_.setArguments({TALLYGLASS_TEST_DATA_DIR "/update/feed_server.py",
                               TALLYGLASS_TEST_DATA_DIR "/update/feeds", work_.path()});
        // Passes the server's error output through to the test's own, which keeps standard output
        // for the line of JSON alone.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        // The first full line means that the server is ready. On failure the constructor returns
        // with the ports still 0, and running() reports it.
        if (!process_.waitForStarted() ||
            !processEventsUntil([&] { return process_.canReadLine(); }, 30s)) {
            return;
        }
        const auto ports = QJsonDocument::fromJson(process_.readLine()).object();
        https_ = ports["https"].toInt();
        http_ = ports["http"].toInt();
        silent_ = ports["silent"].toInt();
        authorities_ = QSslCertificate::fromPath(ports["ca"].toString());
    }
    ~FeedServer() {
        process_.closeWriteChannel();  // the server ends when its input closes
        // Five seconds to end by itself, then it is killed. The second wait collects the process,
        // so that QProcess is not destroyed while it still runs.
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // A key missing from the JSON gives port 0, and an unreadable certificate file gives an empty
    // list, so either one counts as not running.
    bool running() const { return https_ != 0 && !authorities_.isEmpty(); }
    QUrl https(const QString& path) const {
        return QUrl(QString("https://127.0.0.1:%1%2").arg(https_).arg(path));
    }
    QUrl silent() const { return QUrl(QString("https://127.0.0.1:%1/feed.xml").arg(silent_)); }
    QUrl plain(const QString& path) const {
        return QUrl(QString("http://127.0.0.1:%1%2").arg(http_).arg(path));
    }
    const QList<QSslCertificate>& authorities() const { return authorities_; }

private:
    // Declared before the process and so removed after it: the server works in this directory
    // until it has ended.
    QTemporaryDir work_;
    QProcess process_;
    int https_ = 0, http_ = 0, silent_ = 0;
    QList<QSslCertificate> authorities_;
};

class HttpsFeedFetcherTest : public ::testing::Test {
protected:
    QTemporaryDir work_;
    // Started once for the whole suite, so tests must not depend on what earlier ones asked of the
    // server.
    static void SetUpTestSuite() { server = new FeedServer; }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // A fatal failure here keeps the test body from running, so a server that did not start is
    // reported as such and not as a series of fetch errors.
    void SetUp() override { ASSERT_TRUE(server->running()) << "the feed server did not start"; }

    FeedFetchSettings settings(const QUrl& address) const {
        FeedFetchSettings result;
        result.address = address;
        result.userAgent = updateUserAgent(testing::runningBuild());
        // Only tests that use these settings trust the server's certificate. Leaving the value
        // unset selects the system's authorities.
        result.certificateAuthorities = server->authorities();
        return result;
    }

    static FeedFetchResult fetch(FeedFetchSettings settings) {
        HttpsFeedFetcher fetcher(std::move(settings));
        std::optional<FeedFetchResult> result;
        fetcher.fetch([&](FeedFetchResult outcome) { result = std::move(outcome); });
        EXPECT_FALSE(result) << "done must not run inside fetch";
        EXPECT_TRUE(processEventsUntil([&] { return result.has_value(); }));
        // Gives the caller an error to compare when the wait ends without an answer.
        return result.value_or(FeedFetchResult{{}, "no result"});
    }

    static FeedServer* server;
};

FeedServer* HttpsFeedFetcherTest::server = nullptr;

TEST_F(HttpsFeedFetcherTest, FetchesFeedsAndTheyReadAsTheRunningBuildSees) {
    struct Row {
        const char* path;
        std::optional<std::string> build;
    } rows[] = {
        {"/feeds/newer.xml", "130"},        {"/feeds/same.xml", std::nullopt},
        {"/feeds/older.xml", std::nullopt}, {"/feeds/unordered.xml", "1100"},
        {"/redirect-https", "130"},
    };
    // The build is what newestUpdate() picks for a running build 120, so 130 and 1100 are offers,
    // while feeds with the same or an older build give none. The redirect row shows that a
    // redirect to another https address is followed.
    for (const auto& row : rows) {
        const auto result = fetch(settings(server->https(row.path)));
        ASSERT_EQ(result.error, std::nullopt) << row.path;
        const auto update = newestUpdate(parseUpdateFeed(result.body), testing::runningBuild());
        EXPECT_EQ(update ? std::optional(update->version) : std::nullopt, row.build) << row.path;
    }
}

TEST_F(HttpsFeedFetcherTest, AMalformedFeedArrivesAndFailsToRead) {
    const auto result = fetch(settings(server->https("/feeds/malformed.xml")));
    // The fetcher hands the bytes on without looking into them. Whether they form a feed is for
    // parseUpdateFeed() to decide.
    ASSERT_EQ(result.error, std::nullopt);
    EXPECT_THROW(parseUpdateFeed(result.body), UpdateFeedError);
}

TEST_F(HttpsFeedFetcherTest, SendsTheProgramAndVersion) {
    const auto result = fetch(settings(server->https("/agent")));
    // The server returns the agent header it received, so this checks what was sent and not just
    // what was set.
    EXPECT_EQ(result.body.toStdString(), "Tallyglass/1.2 (build 120)");
}

TEST_F(HttpsFeedFetcherTest, FailuresHaveClearTexts) {
    struct Row {
        const char* name;
        FeedFetchSettings settings;
        std::string error;  // the text, or its beginning when it ends in "..."
    } rows[] = {
        {"404", settings(server->https("/missing")), "The update feed answered HTTP 404 Not Found"},
        {"redirect to http", settings(server->https("/redirect-http")),
         "The update feed redirected to an address that is not https: " +
             server->plain("/feeds/newer.xml").toString().toStdString()},
        {"1 GiB announced", settings(server->https("/huge-declared")),
         "The update feed is larger than 1 MiB"},
        {"1 GiB streamed", settings(server->https("/huge-streamed")),
         "The update feed is larger than 1 MiB"},
        {"plain http address", settings(server->plain("/feeds/newer.xml")),
         "The update feed address is not an https address: " +
             server->plain("/feeds/newer.xml").toString().toStdString()},
        {"nothing listening", settings(QUrl("https://127.0.0.1:1/feed.xml")),
         "Could not read the update feed: Connection refused"},
    };
    for (auto& row : rows) {
        // The two large rows reach the same limit by different ways: one announces its size
        // beforehand, the other has to be stopped while its bytes arrive.
        const auto result = fetch(row.settings);
        ASSERT_TRUE(result.error) << row.name;
        if (row.error.ends_with("...")) {
            EXPECT_TRUE(result.error->starts_with(row.error.substr(0, row.error.size() - 3)))
                << row.name << ": " << *result.error;
        } else {
            EXPECT_EQ(*result.error, row.error) << row.name;
        }
        // Also holds for the streamed row, where part of the body had arrived before the limit was
        // passed.
        EXPECT_TRUE(result.body.isEmpty()) << row.name;
    }
}

TEST_F(HttpsFeedFetcherTest, TheSystemStoreDoesNotKnowTheTestAuthority) {
    auto plainTrust = settings(server->https("/feeds/newer.xml"));
    // Emptying the optional is different from giving an empty list: it means that no authorities
    // of our own are set, so the system's decide, and the handshake must fail.
    plainTrust.certificateAuthorities.reset();
    const auto result = fetch(plainTrust);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->starts_with("Could not read the update feed: SSL handshake failed"))
        << *result.error;
}

// The tray program's fetcher: the fetcher program, run for each fetch. It reads the feed through
// the system's authorities, which do not know the test authority.
TEST_F(HttpsFeedFetcherTest, TheFetcherProgramReadsTheFeedWithTheSystemsAuthorities) {
    // The handshake error is the proof wanted here: the program started, received the address,
    // reached the server and sent its reason back.
    auto fetcher = programFeedFetcher({server->https("/feeds/newer.xml"), "Tallyglass/1"},
                                      {.path = TALLYGLASS_FEED_FETCHER_PROGRAM});
    // One fetcher object is used twice, so a finished program must leave it ready to start the
    // next.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<FeedFetchResult> result;
        fetcher->fetch([&](FeedFetchResult outcome) { result = std::move(outcome); });
        EXPECT_FALSE(result) << "done must not run inside fetch";
        ASSERT_TRUE(processEventsUntil([&] { return result.has_value(); }));
        ASSERT_TRUE(result->error);
        EXPECT_TRUE(
            result->error->starts_with("Could not read the update feed: SSL handshake failed"))
            << *result->error;
    }
}

TEST_F(HttpsFeedFetcherTest, ServersThatNeverAnswerTimeOut) {
    // One address is a port of its own and the other a path on the normal https port, and both
    // have to end with the same text.
    for (const QUrl& address : {server->silent(), server->https("/hang")}) {
        auto quick = settings(address);
        // Kept short so that the test is quick. The error text repeats it in seconds, 300 ms as
        // 0.3.
        quick.timeout = 300ms;
        const auto result = fetch(quick);
        EXPECT_EQ(result.error, "The update feed did not answer within 0.3 seconds")
            << address.toString().toStdString();
    }
}

TEST_F(HttpsFeedFetcherTest, AFetcherDestroyedMidwayNeverCallsBack) {
    bool called = false;
    {
        HttpsFeedFetcher fetcher(settings(server->https("/hang")));
        fetcher.fetch([&](FeedFetchResult) { called = true; });
        // Gives the request time to get under way, so the fetcher is destroyed in the middle of it
        // and not before it began.
        processEventsUntil([] { return false; }, 100ms);
    }
    // A callback left in the event queue by the destroyed fetcher would run here and set the flag.
    processEventsUntil([] { return false; }, 100ms);
    EXPECT_FALSE(called);
}

TEST_F(HttpsFeedFetcherTest, FetchesAgainAfterAFailure) {
    HttpsFeedFetcher fetcher(settings(server->https("/missing")));
    std::vector<FeedFetchResult> results;
    fetcher.fetch([&](FeedFetchResult r) { results.push_back(std::move(r)); });
    ASSERT_TRUE(processEventsUntil([&] { return results.size() == 1; }));
    fetcher.fetch([&](FeedFetchResult r) { results.push_back(std::move(r)); });
    ASSERT_TRUE(processEventsUntil([&] { return results.size() == 2; }));
    // The same address must fail in the same way, which shows that the second result is a full
    // answer and not a remainder of the first.
    EXPECT_EQ(results[1].error, results[0].error);
}

TEST_F(HttpsFeedFetcherTest, TheUpdaterOverTheLoopbackFeed) {
    auto seen = std::make_shared<testing::Seen>();
    AppUpdater::Platform platform;
    platform.makeController = [&](bool starting, std::weak_ptr<UpdaterDelegate> u,
                                  std::weak_ptr<UserDriverDelegate> d) {
        FeedUpdaterController::Parts parts;
        // The real fetcher takes the place of the fake one. Only the window remains a fake, so
        // that its contents can be read.
        parts.fetcher =
            std::make_unique<HttpsFeedFetcher>(settings(server->https("/feeds/newer.xml")));
        parts.alert = std::make_unique<testing::FakeAlert>(seen);
        parts.running = testing::runningBuild();
        // The first check comes almost at once and the next not for a day, so the later fetch can
        // only be the user's.
        parts.schedule = {1ms, 24h};
        return std::make_shared<FeedUpdaterController>(std::move(parts), starting, u, d);
    };
    platform.mainThread = qtMainThreadQueue();
    auto updater = AppUpdater::create(std::move(platform));

    // The scheduled check: a quiet notice, no window.
    ASSERT_TRUE(processEventsUntil([&] { return updater->availableUpdate().has_value(); }));
    EXPECT_EQ(*updater->availableUpdate(), "Update 1.3 (130) available");
    EXPECT_TRUE(seen->shown.empty());

    // The user's check: the notice goes, the window shows the offer and comes to the front.
    ASSERT_TRUE(processEventsUntil([&] { return updater->canCheckForUpdates(); }));
    updater->checkForUpdates();
    // Checked straight after the call, before the loop has turned and the server could have
    // answered.
    EXPECT_EQ(updater->availableUpdate(), std::nullopt);
    // The raise comes after the offer is shown, so once it is counted both windows are already
    // recorded.
    ASSERT_TRUE(processEventsUntil([&] { return seen->raised == 1; }));
    ASSERT_EQ(seen->shown.size(), 2u);  // "Checking for updates…", then the outcome
    EXPECT_EQ(seen->shown[1],
              (UpdateAlertContent{"Tallyglass 1.3 build 130 is available (you have 1.2 build 120)",
                                  "https://releases.tallyglass.test/1.3"}));
    EXPECT_EQ(updater->availableUpdate(), std::nullopt);
    // The end of the check may reach the updater through the queue after the window is raised, so
    // this waits instead of reading the value once.
    EXPECT_TRUE(processEventsUntil([&] { return updater->canCheckForUpdates(); }));
}

}  // namespace
}  // namespace tallyglass
