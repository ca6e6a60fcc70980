#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/Error.h"

namespace tallyglass {

// The failures of the app-server connection, each with its fixed user-facing text.
class CodexAppServerError : public Error {
public:
    enum class Case {
        processExited,
        rpc,
        stopped,
        requestTimedOut,
        usageServiceTimedOut,
        outputClosed,
        missingRequestId,
        missingResult,
        lineTooLong,
        notJson,
    };

    static CodexAppServerError processExited(std::int32_t status,
                                             std::optional<std::string> stderrText);
    static CodexAppServerError rpc(std::string message);
    static CodexAppServerError stopped();
    static CodexAppServerError requestTimedOut();
    // The read timed out while the app-server answered another request: what it waited for was
    // Codex's usage service.
    static CodexAppServerError usageServiceTimedOut();
    static CodexAppServerError outputClosed();
    static CodexAppServerError missingRequestId();
    static CodexAppServerError missingResult();
    // A line of the app-server's output grew past the cap (in bytes) without ending.
    static CodexAppServerError lineTooLong(std::size_t limitBytes);
    // A line of the app-server's output did not parse; the problem says where and why.
    static CodexAppServerError notJson(const std::string& problem);

    Case which() const noexcept { return which_; }
    // processExited only.
    std::int32_t status() const noexcept { return status_; }
    const std::optional<std::string>& stderrText() const noexcept { return stderr_; }
    // rpc only: the error's message.
    const std::string& message() const noexcept { return description(); }

private:
    CodexAppServerError(Case which, std::string description, std::int32_t status = 0,
                        std::optional<std::string> stderrText = std::nullopt);

    Case which_;
    std::int32_t status_;
    std::optional<std::string> stderr_;
};

}  // namespace tallyglass
