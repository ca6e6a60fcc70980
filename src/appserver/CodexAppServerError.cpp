/*
 * Builds the failures of the app-server connection: each factory pairs a Case with its finished
 * text and goes through the one private constructor. Only processExited passes a status and stderr
 * text; the rest keep the defaults of 0 and nullopt.
 */
#include "appserver/CodexAppServerError.h"

#include "support/Text.h"

namespace tallyglass {

CodexAppServerError::CodexAppServerError(Case which, std::string description, std::int32_t status,
                                         std::optional<std::string> stderrText)
    : Error(std::move(description)),
      which_(which),
      status_(status),
      stderr_(std::move(stderrText)) {}

CodexAppServerError CodexAppServerError::processExited(std::int32_t status,
                                                       std::optional<std::string> stderrText) {
    // Status 1 with stderr "boom\n" gives "Codex app-server exited with status 1: boom". Absent or
    // all-whitespace stderr leaves the tail empty, and the sentence ends "status 1." instead.
    std::string text = "Codex app-server exited with status " + std::to_string(status);
    std::string tail = stderrText ? trimmedWhiteSpace(*stderrText) : std::string();
    text += tail.empty() ? "." : ": " + tail;
    // The stored stderr is the untrimmed original; trimming affects the description only.
    return {Case::processExited, std::move(text), status, std::move(stderrText)};
}

// The text is taken over unchanged, because message() hands back the description as the error's
// own message.
CodexAppServerError CodexAppServerError::rpc(std::string message) {
    return {Case::rpc, std::move(message)};
}
CodexAppServerError CodexAppServerError::stopped() {
    return {Case::stopped, "Codex app-server stopped."};
}
CodexAppServerError CodexAppServerError::requestTimedOut() {
    return {Case::requestTimedOut, "Codex app-server did not respond."};
}
CodexAppServerError CodexAppServerError::usageServiceTimedOut() {
    return {Case::usageServiceTimedOut,
            "Codex app-server got no answer in time from Codex's usage service (the app-server "
            "itself answered)."};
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
CodexAppServerError CodexAppServerError::lineTooLong(std::size_t limitBytes) {
    // The cap is passed in and worded here, so the text follows whatever limit the caller
    // enforces.
    const std::string limit = byteSizeText(limitBytes);
    return {Case::lineTooLong,
            "Codex app-server sent a line longer than " + limit + "; it was stopped."};
}
CodexAppServerError CodexAppServerError::notJson(const std::string& problem) {
    return {Case::notJson, "Codex app-server sent a line that is not JSON (" + problem + ")."};
}

}  // namespace tallyglass
