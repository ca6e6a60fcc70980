/*
 * Turns a notification permission state into its raw word or its display text, finds a state by
 * its raw word, and tells which states let notifications through.
 */
#include "config/NotificationPermissionState.h"

namespace tallyglass {

std::string_view rawName(NotificationPermissionState state) {
    switch (state) {
        case NotificationPermissionState::notDetermined:
            return "notDetermined";
        case NotificationPermissionState::denied:
            return "denied";
        case NotificationPermissionState::authorized:
            return "authorized";
        case NotificationPermissionState::provisional:
            return "provisional";
        case NotificationPermissionState::unknown:
            return "unknown";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast. The switch has
    // no default, so a compiler can point out a state without a case.
    return "unknown";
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
    return "Unknown";
}

bool allowsDelivery(NotificationPermissionState state) {
    return state == NotificationPermissionState::authorized ||
           state == NotificationPermissionState::provisional;
}

std::optional<NotificationPermissionState> notificationPermissionStateFromRawName(
    std::string_view text) {
    // Compares with rawName itself, so the two directions cannot drift apart, but a state left out
    // of the array would never be found.
    for (auto state : allNotificationPermissionStates) {
        if (rawName(state) == text) {
            return state;
        }
    }
    return std::nullopt;
}

}  // namespace tallyglass
