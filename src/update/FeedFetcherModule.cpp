/*
 * Puts off loading the network code until a feed is first fetched. That fetch opens the module
 * with dlopen, looks up its entry point and lets it create the real fetcher, which is kept and
 * handed this fetch and the later ones. A failed load is reported through done from the event
 * loop, as other results are, so callers need only one path.
 */
#include "update/FeedFetcherModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <QTimer>

namespace tallyglass {
namespace {

// Takes the folder from the /proc/self/exe link and keeps the trailing slash: "/opt/app/tray"
// gives "/opt/app/". The result is empty if the link cannot be read.
std::string runningProgramFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    // readlink adds no terminating NUL, so the returned length bounds the string.
    std::string program(path, static_cast<std::size_t>(length));
    return program.substr(0, program.rfind('/') + 1);
}

class ModuleFeedFetcher final : public FeedFetcher {
public:
    ModuleFeedFetcher(FeedFetcherRequest request, std::string moduleFolder)
        : request_(std::move(request)), moduleFolder_(std::move(moduleFolder)) {}

    void fetch(std::function<void(FeedFetchResult)> done) override {
        if (!fetcher_) {
            std::string error;
            fetcher_.reset(load(error));
            if (!fetcher_) {
                // done runs later, never inside fetch.
                QTimer::singleShot(0, &context_, [done = std::move(done), error] {
                    // TRANSLATORS: {reason} is the loader's, in English.
                    done(FeedFetchResult::failure(
                        Catalogue::worded(Catalogue::marked("Could not load the update fetcher: "
                                                            "{reason}"),
                                          {{"reason", error}})));
                });
                return;
            }
        }
        fetcher_->fetch(std::move(done));
    }

private:
    FeedFetcher* load(std::string& error) const {
        // A given folder must end in a slash, because the module name is appended to it as it
        // stands.
        const std::string folder = moduleFolder_.empty() ? runningProgramFolder() : moduleFolder_;
        const std::string path = folder + kFeedFetcherModuleName;
        // Never closed: the module's Qt libraries keep process-wide state.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            // dlerror clears its message when read, so it is called once and the pointer kept.
            const char* reason = dlerror();
            error = reason ? reason : path;
            return nullptr;
        }
        auto entry = reinterpret_cast<FeedFetcherEntry>(dlsym(module, kFeedFetcherEntryName));
        if (entry == nullptr) {
            error = path + " has no " + kFeedFetcherEntryName;
            return nullptr;
        }
        // The entry point allocates the fetcher with new; fetch puts it in fetcher_, which owns it
        // from then on.
        return entry(&request_);
    }

    FeedFetcherRequest request_;
    std::string moduleFolder_;
    QObject context_;  // of posted failures, which a destroyed fetcher abandons
    std::unique_ptr<FeedFetcher> fetcher_;
};

}  // namespace

QByteArray updateUserAgent(const BuildIdentity& running) {
    return QByteArray::fromStdString("Tallyglass/" + running.version + " (build " + running.build +
                                     ")");
}

std::unique_ptr<FeedFetcher> moduleFeedFetcher(FeedFetcherRequest request,
                                               std::string moduleFolder) {
    return std::make_unique<ModuleFeedFetcher>(std::move(request), std::move(moduleFolder));
}

}  // namespace tallyglass
