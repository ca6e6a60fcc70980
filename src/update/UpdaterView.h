#pragma once

#include <optional>
#include <string>

namespace tallyglass {

// What the updater publishes to the popover on every change of its observable properties. Until
// an update source exists the default stands: no check possible, no update known.
struct UpdaterView {
    bool canCheckForUpdates = false;
    std::optional<std::string> availableUpdate;  // "Update 1.3 (130) available"

    friend bool operator==(const UpdaterView&, const UpdaterView&) = default;
};

}  // namespace tallyglass
