/*
 * Downloads the update feed with a single HTTPS GET per fetch() and reports the outcome as one
 * FeedFetchResult. The reply's signals and the deadline timer lead to complete(), which stops the
 * timer, drops the network objects and then calls the stored callback. The first outcome wins:
 * complete() empties done_ before it calls it, and readAvailable() and finished() stop when reply_
 * is null, the mark of a fetch that has ended.
 */
#include "update/HttpsFeedFetcher.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include "support/Text.h"

namespace tallyglass {
namespace {

using Catalogue::marked;
using Catalogue::worded;

}  // namespace

HttpsFeedFetcher::HttpsFeedFetcher(FeedFetchSettings settings) : settings_(std::move(settings)) {
    deadline_.setSingleShot(true);
    QObject::connect(&deadline_, &QTimer::timeout, &context_, [this] {
        // Counted in fractional seconds, so a time-out of 1500 ms is reported as 1.5 and not cut
        // to 1.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::duration<double>>(settings_.timeout).count();
        complete(FeedFetchResult::failure(
            worded(marked("The update feed did not answer within {seconds} seconds"),
                   {{"seconds", QString::number(seconds).toStdString()}})));
    });
}

HttpsFeedFetcher::~HttpsFeedFetcher() {
    // Dropped first, so that a fetcher destroyed in mid-fetch never calls its caller. The reply is
    // disconnected before abort(), which emits finished() at once and would otherwise run the
    // slots during destruction. The manager is a child of context_ and goes with it.
    done_ = nullptr;
    if (reply_) {
        reply_->disconnect();
        reply_->abort();
        delete reply_;
    }
}

void HttpsFeedFetcher::fetch(std::function<void(FeedFetchResult)> done) {
    done_ = std::move(done);
    body_.clear();
    // QUrl keeps the scheme in lower case, so an address written with "HTTPS" passes this plain
    // comparison.
    if (settings_.address.scheme() != u"https" || settings_.address.host().isEmpty()) {
        // Posted rather than called here, so done does not run before fetch() has returned. With
        // context_ as receiver, the call is dropped if the fetcher is destroyed first.
        QTimer::singleShot(0, &context_, [this] {
            complete(FeedFetchResult::failure(
                worded(marked("The update feed address is not an https address: {address}"),
                       {{"address", settings_.address.toString().toStdString()}})));
        });
        return;
    }

    QNetworkRequest request(settings_.address);
    request.setHeader(QNetworkRequest::UserAgentHeader, settings_.userAgent);
    request.setRawHeader("Accept", "application/rss+xml, application/xml;q=0.9, */*;q=0.1");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Under this policy a redirect waits until redirectAllowed() is emitted; the redirected slot
    // below does that for https targets and ends the fetch for others.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (settings_.certificateAuthorities) {
        tls.setCaCertificates(*settings_.certificateAuthorities);
    }
    request.setSslConfiguration(tls);

    // A manager per fetch: the feed is read once a day, and a manager kept alive would keep its
    // HTTP thread and idle connections.
    manager_ = new QNetworkAccessManager(&context_);
    QNetworkReply* reply = manager_->get(request);
    reply_ = reply;
    // Qt buffers what it has received until it is read; reading on every chunk bounds memory to
    // the size limit, whatever the server sends.
    reply->setReadBufferSize(64 * 1024);
    QObject::connect(reply, &QNetworkReply::redirected, reply, [this, reply](const QUrl& target) {
        if (target.scheme() == u"https") {
            emit reply->redirectAllowed();
        } else {
            complete(FeedFetchResult::failure(worded(
                marked("The update feed redirected to an address that is not https: {address}"),
                {{"address", target.toString().toStdString()}})));
        }
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Refuses a declared oversize before its body is read. The header may be absent or wrong,
        // so readAvailable() counts the received bytes as well.
        if (length.isValid() && length.toLongLong() > settings_.maximumSize) {
            complete(tooLarge());
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this] { readAvailable(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this] { finished(); });
    // Started once and not restarted by arriving data, so a server that trickles bytes still runs
    // into the time-out.
    deadline_.start(settings_.timeout);
}

void HttpsFeedFetcher::readAvailable() {
    if (!reply_) {
        return;
    }
    // Reads one byte past the limit at most, enough to prove the excess. With a limit of 1048576
    // and 1048570 bytes held, room is 6 and up to 7 bytes are read; the seventh makes the body too
    // large. A body of exactly the limit passes.
    const qint64 room = settings_.maximumSize - body_.size();
    body_.append(reply_->read(room + 1));
    if (body_.size() > settings_.maximumSize) {
        complete(tooLarge());
    }
}

FeedFetchResult HttpsFeedFetcher::tooLarge() const {
    return FeedFetchResult::failure(
        // TRANSLATORS: {size} is "1 MiB" or "5000 bytes".
        worded(marked("The update feed is larger than {size}"),
               {{"size", byteSizeText(static_cast<std::uint64_t>(settings_.maximumSize))}}));
}

void HttpsFeedFetcher::finished() {
    if (!reply_) {
        return;
    }
    // Takes the bytes still buffered at the end. This may itself exceed the limit and complete the
    // fetch, hence the second test of reply_.
    readAvailable();
    if (!reply_) {
        return;
    }
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Tested before error(), because Qt reports a status such as 404 as a reply error too, and the
    // status line tells the user more. Without an HTTP answer, as when the connection fails, the
    // status is invalid and the error branch speaks.
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
        const QString reason =
            reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        // TRANSLATORS: {status} is the server's status line, "404 Not Found".
        complete(FeedFetchResult::failure(
            worded(marked("The update feed answered HTTP {status}"),
                   {{"status", std::to_string(status.toInt()) +
                                   (reason.isEmpty() ? "" : " " + reason.toStdString())}})));
    } else if (reply_->error() != QNetworkReply::NoError) {
        // TRANSLATORS: {reason} is the network library's, in English.
        complete(
            FeedFetchResult::failure(worded(marked("Could not read the update feed: {reason}"),
                                            {{"reason", reply_->errorString().toStdString()}})));
    } else {
        // The result is built before complete() runs, so the body has left body_ by the time it is
        // cleared there.
        complete({std::move(body_), std::nullopt});
    }
}

void HttpsFeedFetcher::complete(FeedFetchResult result) {
    deadline_.stop();
    if (QNetworkReply* reply = reply_) {
        // Cleared before abort(), so that code reached from it sees the fetch as ended. The reply
        // is released with deleteLater() because complete() often runs inside one of its own
        // signals, where deleting it directly would destroy the sender.
        reply_ = nullptr;
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
    }
    if (manager_) {
        std::exchange(manager_, nullptr)->deleteLater();
    }
    body_.clear();
    // Comes last, with the members already reset: the callback may start another fetch(), and the
    // done_ set by that call is not overwritten.
    if (auto done = std::exchange(done_, nullptr)) {
        done(std::move(result));
    }
}

}  // namespace tallyglass
