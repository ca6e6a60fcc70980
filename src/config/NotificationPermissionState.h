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

// The text form used by "--notification-state" and in log lines, e.g. "notDetermined".
std::string_view rawName(NotificationPermissionState state);
// What the popover shows, e.g. "Setting up".
std::string_view displayName(NotificationPermissionState state);
bool allowsDelivery(NotificationPermissionState state);
// Exact, case-sensitive match of a raw name.
std::optional<NotificationPermissionState> notificationPermissionStateFromRawName(
    std::string_view text);

}  // namespace tallyglass
