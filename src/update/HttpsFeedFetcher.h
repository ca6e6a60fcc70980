#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

#include "update/FeedUpdaterController.h"

class QNetworkReply;

namespace tallyglass {

struct FeedFetchSettings {
    static constexpr qint64 kMaximumSize = 1 << 20;

    QUrl address;
    QByteArray userAgent;
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
    qint64 maximumSize = kMaximumSize;
    // When set, the only certificate authorities trusted, in place of the system's (tests).
    std::optional<QList<QSslCertificate>> certificateAuthorities;
};

// Fetches the feed over HTTPS with the system's certificate authorities: the whole exchange
// within the time-out, at most maximumSize bytes of body, redirects followed only to https.
// Between fetches it holds no network state: no connection, cookie, cache or HTTP thread.
class HttpsFeedFetcher final : public FeedFetcher {
public:
    explicit HttpsFeedFetcher(FeedFetchSettings settings);
    ~HttpsFeedFetcher() override;

    void fetch(std::function<void(FeedFetchResult)> done) override;

private:
    void readAvailable();
    void finished();
    void complete(FeedFetchResult result);
    FeedFetchResult tooLarge() const;

    FeedFetchSettings settings_;
    QObject context_;  // owns the manager; the context of the time-out and of posted failures
    QTimer deadline_;
    QNetworkAccessManager* manager_ = nullptr;  // only while a fetch runs
    QPointer<QNetworkReply> reply_;
    QByteArray body_;
    std::function<void(FeedFetchResult)> done_;
};

}  // namespace tallyglass
