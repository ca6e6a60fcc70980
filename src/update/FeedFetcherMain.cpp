// The fetcher program the tray program runs for each feed fetch (see FeedFetcherProgram.h):
// `tallyglass-feed-fetcher ADDRESS USER-AGENT`.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <QCoreApplication>

#include "text/Catalogue.h"
#include "update/FeedFetcherProgram.h"
#include "update/HttpsFeedFetcher.h"

namespace {

// Writes the whole of bytes to standard output, looping because write may accept only part of
// them: with 10 bytes and a first write of 4, at moves on by 4 and left drops to 6. False means
// that some bytes were not delivered.
bool writeAll(const QByteArray& bytes) {
    const char* at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(left));
        if (written < 0) {
            // A signal cut in before anything was written, so the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        at += written;
        left -= written;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tallyglass-feed-fetcher ADDRESS USER-AGENT\n", stderr);
        return 2;
    }
    // A reader that has gone is a failed write, not a killed program.
    std::signal(SIGPIPE, SIG_IGN);
    tallyglass::Catalogue::initialise();
    QCoreApplication application(argc, argv);
    tallyglass::FeedFetchSettings settings;
    settings.address = QUrl(QString::fromUtf8(argv[1]));
    settings.userAgent = QByteArray(argv[2]);
    tallyglass::HttpsFeedFetcher fetcher(std::move(settings));
    // The result arrives once exec is running, as FeedFetcher promises; QCoreApplication::exit has
    // no effect before the event loop has started.
    fetcher.fetch([](tallyglass::FeedFetchResult result) {
        const bool fetched = !result.error;
        QByteArray reason;
        if (!fetched) {
            reason = QByteArray::fromStdString(*result.error);
            reason.append('\0');
            reason.append(QByteArray::fromStdString(result.shownError.value_or(*result.error)));
        }
        const bool written = writeAll(fetched ? result.body : reason);
        // Status 3 stands apart from the two agreed ones, so the reader does not take a cut-off
        // body for a whole feed.
        QCoreApplication::exit(!written  ? 3
                               : fetched ? tallyglass::kFeedFetchedStatus
                                         : tallyglass::kFeedFetchFailedStatus);
    });
    return application.exec();
}
