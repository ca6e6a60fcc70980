#pragma once

#include <string>

namespace tallyglass {

// One notice as the user reads it, worded by the policy that called for it; the notifier only
// delivers it.
struct Notice {
    enum class Urgency { normal, critical };

    // Posting an identifier again replaces its notice; withdrawing matches its beginning.
    std::string identifier;
    std::string title;  // empty: the body stands alone
    std::string body;
    Urgency urgency = Urgency::normal;
    bool sound = true;  // the desktop's sound for a new message

    friend bool operator==(const Notice&, const Notice&) = default;
};

}  // namespace tallyglass
