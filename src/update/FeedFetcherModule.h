#pragma once

#include <memory>
#include <string>

#include <QByteArray>
#include <QUrl>

#include "update/FeedUpdaterController.h"

namespace tallyglass {

// The network stack (Qt Network and what it loads: Kerberos, libproxy, TLS) costs the tray
// program about a megabyte from its start although the feed is read once a day, if at all. The
// HTTPS fetcher therefore lives in a module beside the tray program, loaded at the first fetch
// and kept from then on (Qt's libraries are never unloaded).
inline constexpr const char* kFeedFetcherModuleName = "tallyglass-feed-fetcher.so";

// What the module's entry point takes: the address and the user agent.
struct FeedFetcherRequest {
    QUrl address;
    QByteArray userAgent;
};

// The entry point the module exports (extern "C", so that its name is plain).
inline constexpr const char* kFeedFetcherEntryName = "tallyglassCreateFeedFetcher";
using FeedFetcherEntry = FeedFetcher* (*)(const FeedFetcherRequest*);

// "Tallyglass/0.1.4 (build 120)".
QByteArray updateUserAgent(const BuildIdentity& running);

// A fetcher that loads the module from moduleFolder (by default the running program's folder)
// at its first fetch and hands every fetch to the fetcher it makes. A module that cannot be
// loaded fails that fetch (and is tried again at the next) with the loader's reason.
std::unique_ptr<FeedFetcher> moduleFeedFetcher(FeedFetcherRequest request,
                                               std::string moduleFolder = {});

}  // namespace tallyglass
