/*
 * Decides which feed address the process uses and assembles the updater around it.
 * createLiveAppUpdater() resolves the address, logs the warnings collected on the way, and gives
 * AppUpdater a factory that holds the address and the running build. When called, the factory
 * builds a controller with its own alert window and, if there is an address, a fetcher.
 */
#include "update/LiveUpdater.h"

#include <cctype>

#include "support/Logging.h"
#include "update/FeedFetcherProgram.h"
#include "update/FeedUpdaterController.h"
#include "update/UpdateAlertDialog.h"

namespace tallyglass {

std::optional<std::string> updateFeedAddress(const Environment& environment,
                                             const std::vector<std::string>& arguments,
                                             std::vector<std::string>& warnings,
                                             std::string_view builtIn) {
    // The result of findOption() is dereferenced untested, so "--update-feed" must remain a known
    // option.
    const auto chosen = settingText(*findOption("--update-feed"), environment, arguments,
                                    builtIn.empty() ? "no feed" : "the built-in feed", warnings);
    // An empty setting falls back to the built-in address, so it does not switch the feed off;
    // only when that is empty too is there no feed.
    auto address = chosen && !chosen->text.empty() ? std::optional(chosen->text)
                                                   : nonEmpty(std::string(builtIn));
    // Still taken, so that a check the user starts says in its window why nothing is read.
    if (address && !isHttpsAddress(*address)) {
        warnings.push_back("The update feed address is not an https address: " + *address +
                           "; update checks will fail");
    }
    return address;
}

bool isHttpsAddress(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    if (address.size() <= scheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // The cast matters: std::tolower is undefined for negative values, which a plain char can
        // hold for bytes outside ASCII.
        if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i]) {
            return false;
        }
    }
    return true;
}

UpdaterControllerFactory liveUpdaterControllerFactory(std::optional<std::string> feedAddress,
                                                      BuildIdentity running) {
    // The lambda owns its address and build identity, so it can outlive this call. It copies them
    // into each controller instead of moving them out, which keeps it usable for further calls.
    return [feedAddress = std::move(feedAddress), running = std::move(running)](
               bool startingUpdater, std::weak_ptr<UpdaterDelegate> updaterDelegate,
               std::weak_ptr<UserDriverDelegate> userDriverDelegate) {
        FeedUpdaterController::Parts parts;
        // Without an address the fetcher is left unset, while the alert and the build identity are
        // still supplied.
        if (feedAddress) {
            parts.fetcher = programFeedFetcher(
                {QUrl(QString::fromStdString(*feedAddress)), updateUserAgent(running)});
        }
        parts.alert = std::make_unique<UpdateAlertDialog>();
        parts.running = running;
        return std::make_shared<FeedUpdaterController>(std::move(parts), startingUpdater,
                                                       std::move(updaterDelegate),
                                                       std::move(userDriverDelegate));
    };
}

std::shared_ptr<AppUpdater> createLiveAppUpdater(const Environment& environment,
                                                 const std::vector<std::string>& arguments,
                                                 std::function<void()> activateApplication) {
    std::vector<std::string> warnings;
    auto feed = updateFeedAddress(environment, arguments, warnings);
    for (const auto& warning : warnings) {
        logger("Updates")->warn("{}", warning);
    }
    return AppUpdater::create(
        {liveUpdaterControllerFactory(std::move(feed), BuildIdentity::current()),
         qtMainThreadQueue(), std::move(activateApplication)});
}

}  // namespace tallyglass
