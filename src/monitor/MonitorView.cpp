/*
 * Turns the outcomes of a limit read into values and texts that can be shown and logged. A refused
 * read's peer text goes through actionableReadFailure, which recognises a few shapes and rewords
 * them; LiveConnection::read wraps the result in a MonitorError, with the peer's text as its
 * detail. Reworded texts travel as English and translated pairs, built together so that the log
 * and the views say the same thing. MonitorView then decides from its stored fields whether a
 * check is overdue and how much of the error to show.
 */
#include "monitor/MonitorView.h"

#include <cctype>

#include "text/Catalogue.h"

namespace tallyglass {

// Kind and snapshot are set together here, so a state made by the other factories has no snapshot
// and shouldShowLastCheck answers false for it.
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
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new kind lacks a name.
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

MonitorError MonitorError::appServerReadFailed(const std::string& text,
                                               std::optional<std::string> detail) {
    return {Case::appServerReadFailed, std::string(readFailedPrefix) + text, std::move(detail)};
}

// The prefix stays English in both texts because failureLine strips it by exact match; a
// translated prefix would stay in the line shown.
MonitorError MonitorError::appServerReadFailed(const Catalogue::Worded& text,
                                               std::optional<std::string> detail) {
    return {Case::appServerReadFailed,
            Catalogue::Worded{std::string(readFailedPrefix) + text.english,
                              std::string(readFailedPrefix) + text.translated},
            std::move(detail)};
}

namespace {

using Catalogue::format;
using Catalogue::marked;
using Catalogue::tr;
using Catalogue::worded;
using Catalogue::Worded;

// The fields are filled by position: translated text first, English last. Both are strings, so
// swapping them would still compile and put the wrong language in the log.
ActionableReadFailure actionable(ActionableReadFailure::Kind kind, Worded text,
                                 std::optional<int> httpStatus = std::nullopt) {
    return {kind, std::move(text.translated), httpStatus, std::move(text.english)};
}

// What the user can do about a failure of the usage service.
Worded laterAdvice(ReadingRun run) {
    return worded(run == ReadingRun::single ? marked("try again later.")
                                            : marked("trying again at the next check."),
                  {});
}

// The pattern filled in English and in translation, {advice} with its own of each.
Worded withAdvice(const char* pattern, ReadingRun run, const std::string& status = {}) {
    // Each language gets its own advice, so no translated fragment lands in the English text. The
    // status is the same in both, and stays empty for a pattern without {status}.
    const Worded advice = laterAdvice(run);
    return {format(pattern, {{"status", status}, {"advice", advice.english}}),
            format(tr(pattern), {{"status", status}, {"advice", advice.translated}})};
}

}  // namespace

// Nothing is returned for a text of another shape, and LiveConnection::read then reports the
// peer's text as it came. The sign-in phrase may stand anywhere in the text, while the other two
// cases need the prefix at the very start.
std::optional<ActionableReadFailure> actionableReadFailure(std::string_view peerText,
                                                           ReadingRun run) {
    using Kind = ActionableReadFailure::Kind;
    // "codex account …" today, "chatgpt …" in older peers.
    if (peerText.find("authentication required to read rate limits") != std::string_view::npos) {
        return actionable(
            Kind::signedOut,
            worded(run == ReadingRun::single
                       ? marked("Codex is not signed in. Run codex login in a terminal, then "
                                "run this again.")
                       : marked("Codex is not signed in. Run codex login in a terminal, then "
                                "Refresh."),
                   {}));
    }
    // "failed to fetch codex rate limits: GET <url> failed: 429 Too Many Requests;
    // content-type=…; body=…", "failed to fetch codex rate limits: Decode error for <url>: …"
    constexpr std::string_view prefix = "failed to fetch codex rate limits:";
    constexpr std::string_view marker = " failed: ";
    constexpr std::string_view decodeMarker = " Decode error for ";
    if (!peerText.starts_with(prefix)) {
        return std::nullopt;
    }
    // Tested before the search for " failed: ", since the rest of a decode error could contain
    // that marker too and be taken for a status.
    if (peerText.substr(prefix.size()).starts_with(decodeMarker)) {
        return actionable(Kind::usageServiceUnreadable,
                          worded(marked("Codex could not read the answer of its usage "
                                        "service; if this keeps happening, update Codex."),
                                 {}));
    }
    const auto at = peerText.find(marker, prefix.size());
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    auto rest = peerText.substr(at + marker.size());
    // The length is checked first, so the three indexes are valid. The fourth character, if there
    // is one, must end the number: "429" and "429;" pass, "4290" does not. The casts matter
    // because isdigit is undefined for negative char values.
    if (rest.size() < 3 || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
        !std::isdigit(static_cast<unsigned char>(rest[1])) ||
        !std::isdigit(static_cast<unsigned char>(rest[2])) ||
        (rest.size() > 3 && rest[3] != ' ' && rest[3] != ';')) {
        return std::nullopt;
    }
    // For "429" this is 4 * 100 + 2 * 10 + 9 = 429.
    const int status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    // Cuts off the content type and body: "429 Too Many Requests; content-type=…" leaves "429 Too
    // Many Requests". Without a semicolon, find gives npos and the whole rest is kept.
    auto statusLine = rest.substr(0, rest.find(';'));
    while (!statusLine.empty() && statusLine.back() == ' ') {
        statusLine.remove_suffix(1);
    }
    return actionable(Kind::usageServiceStatus,
                      // TRANSLATORS: {status} is the HTTP status line, "429 Too
                      // Many Requests"; {advice} is "try again later.".
                      withAdvice(marked("Codex's usage service answered {status}; {advice}"), run,
                                 std::string(statusLine)),
                      status);
}

// Carries no httpStatus, so LiveConnection::read logs no HTTP warning for it.
ActionableReadFailure stalledUsageServiceFailure(ReadingRun run) {
    return actionable(
        ActionableReadFailure::Kind::usageServiceStalled,
        withAdvice(marked("Codex's usage service did not answer in time; {advice}"), run));
}

MonitorError MonitorError::codexNotFound() {
    return {Case::codexNotFound,
            worded(marked("Codex was not found. Install the Codex CLI or add codex to PATH."), {})};
}

MonitorError MonitorError::codexPathUnusable(const std::string& path,
                                             const Catalogue::Worded& reason) {
    // TRANSLATORS: {reason} is the system's reason, "No such file or directory".
    const char* pattern = marked(
        "Codex was not found at the configured path \"{path}\": {reason}. Correct "
        "--codex-path (or TALLYGLASS_CODEX_PATH).");
    return {Case::codexPathUnusable,
            Worded{format(pattern, {{"path", path}, {"reason", reason.english}}),
                   format(tr(pattern), {{"path", path}, {"reason", reason.translated}})}};
}

MonitorError MonitorError::clientUnavailable() {
    return {Case::clientUnavailable, worded(marked("Codex app-server client was not ready."), {})};
}

Catalogue::Worded wordedFailure(const std::exception& failure) {
    // Tested before Error, so that a selection error always has its English description looked up
    // in the catalogue. The description itself is the lookup key.
    if (const auto* selection = dynamic_cast<const RateLimitSelectionError*>(&failure)) {
        return {selection->description(), tr(selection->description().c_str())};
    }
    if (const auto* own = dynamic_cast<const Error*>(&failure)) {
        return {own->description(), own->shownText()};
    }
    // Any other exception has a single text, which serves untranslated for both.
    return {failure.what(), failure.what()};
}

// With the default interval of 300 seconds, a check 599 seconds old is not yet overdue and one 600
// seconds old is.
bool MonitorView::shouldShowLastCheck(Instant now) const {
    const auto& snapshot = state.snapshot();
    if (!snapshot) {
        return false;
    }
    // An infinite interval never makes a check overdue (inf * 2 stays inf).
    return (now - snapshot->checkedAt).count() >= 2 * pollInterval;
}

std::optional<std::string> MonitorView::failureLine() const {
    if (!lastError) {
        return std::nullopt;
    }
    std::string_view text = *lastError;
    // The prefix goes only when a detail is present, which marks a reworded peer text. A read
    // failure without one, such as a limit selection error, keeps its prefix.
    if (lastErrorDetail && text.starts_with(MonitorError::readFailedPrefix)) {
        text.remove_prefix(MonitorError::readFailedPrefix.size());
    }
    return std::string(text);
}

}  // namespace tallyglass
