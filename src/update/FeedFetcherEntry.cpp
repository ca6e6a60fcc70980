// The entry point of the module that carries the network stack (see FeedFetcherModule.h).

#include "update/FeedFetcherModule.h"
#include "update/HttpsFeedFetcher.h"

extern "C" __attribute__((visibility("default"))) tallyglass::FeedFetcher*
tallyglassCreateFeedFetcher(const tallyglass::FeedFetcherRequest* request) {
    tallyglass::FeedFetchSettings settings;
    settings.address = request->address;
    settings.userAgent = request->userAgent;
    return new tallyglass::HttpsFeedFetcher(std::move(settings));
}
