/*
 * Supplies a notifier that answers both permission questions from one stored value and drops every
 * notice, so callers can run without a desktop, and separately a generator of random identifier
 * text.
 */
#include "monitor/NotificationService.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace tallyglass {

boost::asio::awaitable<NotificationPermissionState>
FixedNotificationService::authorizationStatus() {
    co_return state_;
}

boost::asio::awaitable<NotificationPermissionState>
FixedNotificationService::requestAuthorization() {
    co_return state_;
}

boost::asio::awaitable<void> FixedNotificationService::post(Notice /*notice*/) {
    co_return;
}

boost::asio::awaitable<void> FixedNotificationService::withdraw(
    std::vector<std::string> /*identifierPrefixes*/) {
    co_return;
}

std::string randomUuid() {
    std::random_device device;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // Each draw gives four bytes, lowest first, so four draws fill all 16.
        const auto word = static_cast<std::uint32_t>(device());
        for (std::size_t k = 0; k < 4; ++k) {
            bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
    }
    // Only the high four bits are replaced: 0xab becomes 0x4b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes make groups of 8-4-4-4-12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        // Room for two digits and the terminating null.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

}  // namespace tallyglass
