#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/AppConfiguration.h"
#include "config/BuildIdentity.h"
#include "update/AppUpdater.h"

namespace tallyglass {

// The feed address the build was configured with (TALLYGLASS_UPDATE_FEED_URL), "" for none.
const char* builtInUpdateFeedAddress();

// The feed to read: "--update-feed URL", else TALLYGLASS_UPDATE_FEED, else the built-in address;
// an empty value counts as none given. Absent when there is no feed: update checks are off. An
// option without its value adds a warning, and so does an address that is not https (the
// fetcher refuses it).
std::optional<std::string> updateFeedAddress(const Environment& environment,
                                             const std::vector<std::string>& arguments,
                                             std::vector<std::string>& warnings,
                                             std::string_view builtIn = builtInUpdateFeedAddress());

// Whether the address starts with "https://" (the scheme in any case) and has more after it.
bool isHttpsAddress(std::string_view address);

// The standard controller over the feed at feedAddress (none: a controller that never checks).
UpdaterControllerFactory liveUpdaterControllerFactory(std::optional<std::string> feedAddress,
                                                      BuildIdentity running);

// The process's updater, on the Qt event loop; needs a QApplication for its window.
std::shared_ptr<AppUpdater> createLiveAppUpdater(
    const Environment& environment = processEnvironment(),
    const std::vector<std::string>& arguments = processArguments(),
    std::function<void()> activateApplication = {});

}  // namespace tallyglass
