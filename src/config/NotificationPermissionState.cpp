/*
 * Maps a notification permission state to its log text, its popover text and a yes or no on
 * delivery, keeping no state.
 */
#include "config/NotificationPermissionState.h"

namespace tallyglass {

std::string_view rawName(NotificationPermissionState state) {
    // The enumerator's value is the index, so denied (1) gives "denied"; an index past the table
    // throws std::out_of_range.
    return kNotificationPermissionStateNames.at(static_cast<std::size_t>(state));
}

std::string_view displayName(NotificationPermissionState state) {
    switch (state) {
        case NotificationPermissionState::notDetermined:
            return "Setting up";
        case NotificationPermissionState::denied:
            return "Denied";
        case NotificationPermissionState::authorized:
            return "Allowed";
        case NotificationPermissionState::provisional:
            return "Provisional";
        case NotificationPermissionState::unknown:
            return "Unknown";
    }
    // Reached only by a value that is no enumerator, where rawName would throw.
    return "Unknown";
}

bool allowsDelivery(NotificationPermissionState state) {
    // notDetermined and unknown count as no, just like denied.
    return state == NotificationPermissionState::authorized ||
           state == NotificationPermissionState::provisional;
}

}  // namespace tallyglass
