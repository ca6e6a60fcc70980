#include "update/LiveUpdater.h"

#include "update/FeedUpdaterController.h"
#include "update/HttpsFeedFetcher.h"
#include "update/UpdateAlertDialog.h"

namespace tallyglass {

std::optional<std::string> updateFeedAddress(const Environment& environment,
                                             const std::vector<std::string>& arguments,
                                             std::string_view builtIn) {
    std::optional<std::string> chosen =
        AppConfiguration::argumentValue(kUpdateFeedOption, arguments);
    if (!chosen) {
        if (auto it = environment.find(kUpdateFeedVariable); it != environment.end()) {
            chosen = it->second;
        }
    }
    if (chosen && !chosen->empty()) {
        return chosen;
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
    return AppUpdater::create(
        {liveUpdaterControllerFactory(updateFeedAddress(environment, arguments),
                                      BuildIdentity::current()),
         qtMainThreadQueue(), std::move(activateApplication)});
}

}  // namespace tallyglass
