/*
 * Lets tests drive an updater without network or window. Both fakes write to a Seen held by shared
 * pointer, so a test can read the records and call the stored callbacks after the fakes have moved
 * into their owner. FakeFetcher does not finish a fetch itself: the test does so by calling
 * pending.
 */
#pragma once

// Stand-ins for the fetcher and the update window, recording what the machinery does with them.

#include <functional>
#include <memory>
#include <vector>

#include <QFile>

#include <gtest/gtest.h>

#include "update/FeedUpdaterController.h"

namespace tallyglass::testing {

// A file that cannot be opened fails the test without stopping it, and the caller goes on with
// empty bytes.
inline QByteArray feedFile(const char* name) {
    QFile file(QString(TALLYGLASS_TEST_DATA_DIR "/update/feeds/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

struct Seen {
    int fetches = 0;
    // Holds the latest callback only; another fetch overwrites it.
    std::function<void(FeedFetchResult)> pending;
    std::vector<UpdateAlertContent> shown;
    std::function<void()> closed;
    int raised = 0;
    // Counts raises made while a closed callback is stored. The fakes do not clear that callback
    // after show().
    int raisedWhileShown = 0;
};

class FakeFetcher final : public FeedFetcher {
public:
    explicit FakeFetcher(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    void fetch(std::function<void(FeedFetchResult)> done) override {
        ++seen_->fetches;
        seen_->pending = std::move(done);
    }

private:
    std::shared_ptr<Seen> seen_;
};

class FakeAlert final : public UpdateAlert {
public:
    explicit FakeAlert(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    void show(const UpdateAlertContent& content, std::function<void()> closed) override {
        seen_->shown.push_back(content);
        seen_->closed = std::move(closed);
    }
    void bringToFront() override {
        ++seen_->raised;
        if (seen_->closed) {
            ++seen_->raisedWhileShown;
        }
    }

private:
    std::shared_ptr<Seen> seen_;
};

}  // namespace tallyglass::testing

namespace tallyglass {
// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of
// UpdateAlertContent.
inline void PrintTo(const UpdateAlertContent& content, std::ostream* out) {
    *out << '"' << content.message << "\" page " << content.releasePage.value_or("(none)")
         << (content.failed ? " failed" : "");
}
}  // namespace tallyglass
