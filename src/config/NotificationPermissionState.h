#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tallyglass {

enum class NotificationPermissionState { notDetermined, denied, authorized, provisional, unknown };

inline constexpr std::array allNotificationPermissionStates = {
    NotificationPermissionState::notDetermined, NotificationPermissionState::denied,
    NotificationPermissionState::authorized,    NotificationPermissionState::provisional,
    NotificationPermissionState::unknown,
};

// The text forms used by "--notification-state" and in log lines, in the enumerators' order.
inline constexpr std::array<std::string_view, 5> kNotificationPermissionStateNames = {
    "notDetermined", "denied", "authorized", "provisional", "unknown"};
static_assert(kNotificationPermissionStateNames.size() == allNotificationPermissionStates.size());

// The text form used by "--notification-state" and in log lines, e.g. "notDetermined".
std::string_view rawName(NotificationPermissionState state);
// What the popover shows, e.g. "Setting up".
std::string_view displayName(NotificationPermissionState state);
bool allowsDelivery(NotificationPermissionState state);

}  // namespace tallyglass
