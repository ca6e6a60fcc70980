#pragma once

namespace tallyglass {

// The application object as the monitor needs it. Called on the monitor executor only.
class Application {
public:
    enum class ActivationPolicy { regular = 0, accessory = 1 };

    virtual ~Application() = default;

    virtual ActivationPolicy activationPolicy() const = 0;
    // Linux has no Dock: implementations only record the policy.
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    // Brings the application to the front, ignoring other applications.
    virtual void activate() = 0;
    // Ends the application's loop (tray or headless); the process then exits.
    virtual void terminate() = 0;
};

}  // namespace tallyglass
