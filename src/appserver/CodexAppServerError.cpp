#include "appserver/CodexAppServerError.h"

namespace tallyglass {
namespace {

std::string trimmed(const std::string& text) {
    constexpr const char* kWhitespace = " \t\n\r\v\f";
    auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string::npos) {
        return {};
    }
    auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

}  // namespace

CodexAppServerError::CodexAppServerError(Case which, std::string description, std::int32_t status,
                                         std::optional<std::string> stderrText)
    : Error(std::move(description)),
      which_(which),
      status_(status),
      stderr_(std::move(stderrText)) {}

CodexAppServerError CodexAppServerError::processExited(std::int32_t status,
                                                       std::optional<std::string> stderrText) {
    std::string text = "Codex app-server exited with status " + std::to_string(status);
    std::string tail = stderrText ? trimmed(*stderrText) : std::string();
    text += tail.empty() ? "." : ": " + tail;
    return {Case::processExited, std::move(text), status, std::move(stderrText)};
}

CodexAppServerError CodexAppServerError::rpc(std::string message) {
    return {Case::rpc, std::move(message)};
}
CodexAppServerError CodexAppServerError::stopped() {
    return {Case::stopped, "Codex app-server stopped."};
}
CodexAppServerError CodexAppServerError::requestTimedOut() {
    return {Case::requestTimedOut, "Codex app-server did not respond."};
}
CodexAppServerError CodexAppServerError::outputClosed() {
    return {Case::outputClosed, "Codex app-server output closed."};
}
CodexAppServerError CodexAppServerError::missingRequestId() {
    return {Case::missingRequestId, "Could not prepare the app-server request."};
}
CodexAppServerError CodexAppServerError::missingResult() {
    return {Case::missingResult, "Codex app-server returned no result."};
}

}  // namespace tallyglass
