#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <QByteArray>
#include <QUrl>

#include "update/FeedUpdaterController.h"

namespace tallyglass {

// The network stack (Qt Network and what it loads: Kerberos, libproxy, TLS) would cost the tray
// program over a megabyte for as long as it runs, although the feed is read once a day, if at
// all, and Qt's libraries are never unloaded. The HTTPS fetch therefore runs in a short-lived
// program beside the tray program: `tallyglass-feed-fetcher ADDRESS USER-AGENT` writes the body
// to standard output and exits 0, or writes the reason it has none and exits 1: in English, a
// NUL, and in the user's language (the one the tray program passes on in its environment).
// Reading the feed (and every check of it) stays in the tray program.
inline constexpr const char* kFeedFetcherProgramName = "tallyglass-feed-fetcher";

// The exit statuses of the fetcher program.
inline constexpr int kFeedFetchedStatus = 0;
inline constexpr int kFeedFetchFailedStatus = 1;

// What the fetcher program is asked: the address and the user agent.
struct FeedFetcherRequest {
    QUrl address;
    QByteArray userAgent;
};

struct FeedFetcherProgram {
    // The program to run; empty: kFeedFetcherProgramName beside the running program.
    std::string path;
    // Beyond the program's own time-out (15 s), before it is killed.
    std::chrono::milliseconds deadline = std::chrono::seconds(30);
    // What the program may write: a whole feed (1 MiB) and room for a reason.
    qint64 maximumOutput = (1 << 20) + 64 * 1024;
};

// "Tallyglass/0.1.4 (build 120)".
QByteArray updateUserAgent(const BuildIdentity& running);

// A fetcher that runs the fetcher program once per fetch. A program that cannot be started, is
// killed or answers out of its terms fails that fetch with the reason.
std::unique_ptr<FeedFetcher> programFeedFetcher(FeedFetcherRequest request,
                                                FeedFetcherProgram program = {});

}  // namespace tallyglass
