#include "monitor/MonitorView.h"

namespace tallyglass {

MonitorState MonitorState::ready(RateLimitSnapshot snapshot) {
    MonitorState state(Kind::ready);
    state.snapshot_ = std::move(snapshot);
    return state;
}

MonitorState MonitorState::failed(std::string message) {
    MonitorState state(Kind::failed);
    state.message_ = std::move(message);
    return state;
}

std::string_view rawName(MonitorState::Kind kind) {
    switch (kind) {
        case MonitorState::Kind::idle:
            return "idle";
        case MonitorState::Kind::loading:
            return "loading";
        case MonitorState::Kind::ready:
            return "ready";
        case MonitorState::Kind::failed:
            return "failed";
    }
    return {};
}

std::string_view rawName(RefreshTrigger trigger) {
    switch (trigger) {
        case RefreshTrigger::startup:
            return "startup";
        case RefreshTrigger::manual:
            return "manual";
        case RefreshTrigger::scheduled:
            return "scheduled";
    }
    return {};
}

MonitorError MonitorError::appServerReadFailed(const std::string& text) {
    return {Case::appServerReadFailed, "Codex app-server did not return live limits: " + text};
}

MonitorError MonitorError::codexNotFound() {
    return {Case::codexNotFound,
            "Codex was not found. Install the Codex CLI or add codex to PATH."};
}

MonitorError MonitorError::clientUnavailable() {
    return {Case::clientUnavailable, "Codex app-server client was not ready."};
}

bool MonitorView::shouldShowLastCheck(Instant now) const {
    const auto& snapshot = state.snapshot();
    if (!snapshot) {
        return false;
    }
    // An infinite interval never makes a check overdue (inf * 2 stays inf).
    return (now - snapshot->checkedAt).count() >= 2 * pollInterval;
}

}  // namespace tallyglass
