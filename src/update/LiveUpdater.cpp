#include "update/LiveUpdater.h"

#include "support/Logging.h"
#include "update/FeedUpdaterController.h"
#include "update/HttpsFeedFetcher.h"
#include "update/UpdateAlertDialog.h"

namespace tallyglass {

std::optional<std::string> updateFeedAddress(const Environment& environment,
                                             const std::vector<std::string>& arguments,
                                             std::vector<std::string>& warnings,
                                             std::string_view builtIn) {
    const auto chosen = settingText(*findOption("--update-feed"), environment, arguments,
                                    builtIn.empty() ? "no feed" : "the built-in feed", warnings);
    if (chosen && !chosen->text.empty()) {
        return chosen->text;
    }
    return nonEmpty(std::string(builtIn));
}

UpdaterControllerFactory liveUpdaterControllerFactory(std::optional<std::string> feedAddress,
                                                      BuildIdentity running) {
    return [feedAddress = std::move(feedAddress), running = std::move(running)](
               bool startingUpdater, std::weak_ptr<UpdaterDelegate> updaterDelegate,
               std::weak_ptr<UserDriverDelegate> userDriverDelegate) {
        FeedUpdaterController::Parts parts;
        if (feedAddress) {
            FeedFetchSettings settings;
            settings.address = QUrl(QString::fromStdString(*feedAddress));
            settings.userAgent = updateUserAgent(running);
            parts.fetcher = std::make_unique<HttpsFeedFetcher>(std::move(settings));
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
