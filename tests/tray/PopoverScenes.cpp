/*
 * Builds the popover situations that the popover tests open and measure, as plain data with fixed
 * times. baseView is the common ground, readyView puts a reading on it, and the scenes copy such a
 * view and change single fields; a snapshot is copied out of the state, altered and wrapped in a
 * new ready state. weekHistoryUpTo derives a chart's readings from a snapshot, so it has to run
 * after the snapshot's last change. setPopoverFormatting sets the shared language, time zone and
 * home directory on which the tests' expected texts rest, so it has to run before texts are
 * compared.
 */
#include "PopoverScenes.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "text/Formatters.h"
#include "ui/LocalTime.h"

namespace tallyglass::testing {

void setPopoverFormatting() {
    // The language of the run's texts (LC_ALL, as the translated fit tests set it), else en_US.
    std::string locale = "en_US";
    if (const char* all = std::getenv("LC_ALL")) {
        std::string name(all);
        // Cuts off the encoding and the variant: de_DE.UTF-8 becomes de_DE, while C.UTF-8 becomes
        // C and so leaves en_US in place. Without a dot or an at sign find_first_of gives npos,
        // and substr keeps the whole name.
        name = name.substr(0, name.find_first_of(".@"));
        if (!name.empty() && name != "C" && name != "POSIX") {
            locale = name;
        }
    }
    // Zone and home stay fixed whatever the machine has, because the scenes' times are New York
    // wall times and their paths under /home/me are expected to show with a tilde.
    DisplayFormatters::setFormattingEnvironment({locale, "America/New_York", "/home/me"});
}

// The year is fixed at 2024, so a January date lies before the scenes, not after them. Scenes that
// reach into 2025 have to get there another way, as longestTexts and longestBlocked do.
Instant sceneTime(int month, int day, int hour, int minute) {
    return localInstant("America/New_York", 2024, month, day, hour, minute);
}

namespace {

// A pace at this rate from the reading at `at` that runs out before the reset, at exhaustion.
PaceEstimate projectedPace(double rate, Instant exhaustion, Instant resetsAt, Instant at) {
    // Copies what it is given and computes nothing. beforeReset is set without comparing the two
    // times, so a caller has to pass an exhaustion that is earlier than the reset; the rate is not
    // used to derive it either.
    PaceEstimate pace;
    pace.kind = PaceEstimate::Kind::projected;
    pace.ratePercentPerHour = rate;
    pace.projectedExhaustion = exhaustion;
    pace.beforeReset = true;
    pace.resetsAt = resetsAt;
    pace.at = at;
    return pace;
}

// Leaves the state at MonitorView's default, which is what the idle scene shows.
MonitorView baseView() {
    MonitorView view;
    view.sourcePath = "/home/me/.local/bin/codex";
    view.notificationState = NotificationPermissionState::authorized;
    view.buildIdentity = {"0.1.4", "57"};
    return view;
}

}  // namespace

MonitorView readyView(double remaining) {
    RateLimitSnapshot snapshot;
    snapshot.limitId = "codex";
    // The two percentages always add up to 100: readyView(63) stores 37 used, readyView(0) stores
    // 100.
    snapshot.usedPercent = 100 - remaining;
    snapshot.remainingPercent = remaining;
    snapshot.windowDurationMins = 10080;
    snapshot.resetsAt = sceneTime(12, 27, 15, 5);
    snapshot.checkedAt = sceneTime(12, 25, 10, 0);
    snapshot.sourcePath = "/home/me/.local/bin/codex";
    auto view = baseView();
    view.state = MonitorState::ready(std::move(snapshot));
    return view;
}

// Goes twice over the same half-hour steps: the first pass counts those in working hours, the
// second adds an equal share of the used percentage at each of them. Limit, reset and length come
// from the snapshot, so the chart's week is that of the reading it stands beside.
std::shared_ptr<const WeekHistory> weekHistoryUpTo(const RateLimitSnapshot& snapshot) {
    auto week = std::make_shared<WeekHistory>();
    week->limitId = snapshot.limitId;
    week->resetsAt = snapshot.resetsAt;
    week->windowMinutes = snapshot.windowDurationMins;
    // Working hours from 9 to 6 use the quota evenly; the short window runs out on Monday
    // afternoon for two hours.
    const Instant start = week->startsAt();
    std::vector<Instant> working;
    for (Instant at = start; at < snapshot.checkedAt; at += Seconds(1800)) {
        // The hour of the day in New York, with a fixed offset of five hours behind UTC; that
        // holds for these December dates but not in summer time. For 14:35 UTC it gives 9.58, so
        // 9:35 AM counts as working time.
        const double hour = std::fmod(secondsSinceEpoch(at) / 3600 - 5 + 48, 24);  // New York
        if (hour >= 9 && hour < 18) {
            working.push_back(at);
        }
    }
    double used = 0;
    // One share more than there are working steps, so the sum stays below the reading until the
    // last point, and the divisor is never zero. With 63 % left there are 80 such steps between
    // Friday 3:05 PM and Wednesday 10:00 AM: 37 / 81 is about 0.457 a step, or 36.5 after the last
    // one.
    const double step = snapshot.usedPercent / static_cast<double>(working.size() + 1);
    for (Instant at = start; at < snapshot.checkedAt; at += Seconds(1800)) {
        const double hour = std::fmod(secondsSinceEpoch(at) / 3600 - 5 + 48, 24);
        if (hour >= 9 && hour < 18) {
            used += step;
        }
        // Pushed outside working hours too, so the line runs level through the nights instead of
        // having gaps.
        week->weekly.push_back({at, used});
    }
    // The loop stops before the reading's own moment; this point ends the line exactly on the
    // snapshot's figure.
    week->weekly.push_back({snapshot.checkedAt, snapshot.usedPercent});
    const Instant monday = sceneTime(12, 23, 13, 0);
    // Nine points from 1:00 to 5:00 PM, both ends included: the four from 2:00 to 3:30 are full,
    // and 4:00 is back at 60. The date is fixed, so a snapshot of another week would get these
    // points outside its own week.
    for (Instant at = monday; at <= monday + Seconds(4 * 3600); at += Seconds(1800)) {
        const double hours = (at - monday).count() / 3600;
        week->shortWindow.push_back({at, hours >= 1 && hours < 3 ? 100.0 : 60.0});
    }
    return week;
}

MonitorView readyViewWithCredits(double remaining, Instant expiry) {
    auto view = readyView(remaining);
    RateLimitSnapshot snapshot = *view.state.snapshot();
    RateLimitResetCredit credit;
    credit.status = "available";
    credit.expiresAt = secondsSinceEpoch(expiry);
    // The count and the list are independent: the count of 2 gives the text about banked resets,
    // the single entry gives the expiry.
    snapshot.resetCredits = RateLimitResetCredits{2, std::vector<RateLimitResetCredit>{credit}};
    view.state = MonitorState::ready(std::move(snapshot));
    return view;
}

std::vector<PopoverScene> popoverScenes() {
    const Instant checked = sceneTime(12, 25, 10, 0);
    // A minute after the reading, when the tests expect no "Last checked" row yet.
    // lastCheckOverdue is looked at after 601 seconds, just past ten minutes, and has one.
    const Instant soon = checked + Seconds(60);
    std::vector<PopoverScene> scenes;

    auto idle = baseView();
    idle.sourcePath = std::string(MonitorView::resolvingSourcePath);
    idle.notificationState = NotificationPermissionState::notDetermined;
    scenes.push_back({"idle", idle, {}, soon});

    // Copied from idle, so it keeps the unresolved path and the undecided notifications. The tests
    // expect the same rows for both and tell them apart by the refresh button.
    auto loading = idle;
    loading.state = MonitorState::loading();
    loading.isRefreshing = true;
    scenes.push_back({"loading", loading, {}, soon});

    scenes.push_back({"ready", readyView(63), {}, soon});
    scenes.push_back(
        {"readyWithCredits", readyViewWithCredits(63, sceneTime(12, 28, 15, 5)), {}, soon});
    scenes.push_back(
        {"warningExpiry", readyViewWithCredits(41, sceneTime(12, 26, 7, 0)), {}, soon});
    // The expiry is 29 minutes away when looked at, and the tests expect its row in red;
    // warningExpiry has about 21 hours left.
    scenes.push_back(
        {"criticalExpiry", readyViewWithCredits(18, sceneTime(12, 25, 10, 30)), {}, soon});

    auto failed = baseView();
    failed.state = MonitorState::failed("Codex was not found.");
    failed.lastError = "Codex CLI was not found. Install it or pass --codex-path /path/to/codex.";
    failed.notificationState = NotificationPermissionState::denied;
    scenes.push_back({"failed", failed, {}, soon});

    auto refreshing = readyView(63);
    refreshing.isRefreshing = true;
    scenes.push_back({"refreshing", refreshing, {}, soon});

    scenes.push_back({"lastCheckOverdue", readyView(63), {}, checked + Seconds(601)});

    scenes.push_back(
        {"updateAvailable", readyView(63), {true, "Update 0.2.0 (60) available"}, soon});

    auto both = readyView(63);
    RateLimitSnapshot withShortWindow = *both.state.snapshot();
    withShortWindow.shortWindow = RateLimitShortWindow{18, 82, 300, sceneTime(12, 25, 14, 0)};
    both.state = MonitorState::ready(std::move(withShortWindow));
    both.pace = projectedPace(1.5, sceneTime(12, 26, 4, 0), sceneTime(12, 27, 15, 5), checked);
    // Reads the snapshot back from the new state, because withShortWindow has been moved from by
    // now.
    both.weekHistory = weekHistoryUpTo(*both.state.snapshot());
    scenes.push_back({"shortWindowAndPace", both, {}, soon});

    // Weekly quota left, but the five hours used up until 3:24 PM.
    auto limited = readyViewWithCredits(63, sceneTime(12, 28, 15, 5));
    RateLimitSnapshot usedUp = *limited.state.snapshot();
    usedUp.shortWindow = RateLimitShortWindow{100, 0, 300, sceneTime(12, 25, 15, 24)};
    usedUp.rateLimitReachedType = "rate_limit_reached";
    limited.state = MonitorState::ready(std::move(usedUp));
    scenes.push_back({"shortLimitReached", limited, {}, soon});

    auto erred = readyView(63);
    erred.lastError =
        "Codex app-server did not return live limits: Codex app-server exited with "
        "status 1 while reading /home/me/.codex/config.toml";
    scenes.push_back({"lastErrorWhileReady", erred, {true, std::nullopt}, soon});

    // 9 % an hour with 63 % left at 10:00: gone by 5:00 PM, two days before the reset.
    auto fast = readyView(63);
    fast.pace =
        projectedPace(9, checked + Seconds(7 * 3600), fast.state.snapshot()->resetsAt, checked);
    scenes.push_back({"fastPace", fast, {}, soon});

    // The longest values each text can take: two-digit hours, "tomorrow", "next Wednesday", a
    // limit named in minutes, a wide count and version, a long error.
    const Instant late = sceneTime(12, 25, 22, 18);
    auto longest = readyView(100);
    RateLimitSnapshot wide = *longest.state.snapshot();
    wide.resetsAt = sceneTime(12, 31, 22, 18);
    wide.checkedAt = sceneTime(12, 25, 10, 18);
    wide.shortWindow = RateLimitShortWindow{0, 100, 1439, sceneTime(12, 26, 22, 18)};
    RateLimitResetCredit credit;
    credit.status = "available";
    // 2024 is a leap year, so 366 days after its first of January is 1 January 2025, the Wednesday
    // a week after the scene.
    credit.expiresAt = secondsSinceEpoch(sceneTime(1, 1, 22, 18) + Seconds(366 * 24 * 3600));
    wide.resetCredits = RateLimitResetCredits{12, std::vector<RateLimitResetCredit>{credit}};
    // Copied, not moved: the pace below still reads the reset and the check time from wide.
    longest.state = MonitorState::ready(wide);
    longest.notificationState = NotificationPermissionState::provisional;
    longest.buildIdentity = {"10.20.30", "4000"};
    longest.sourcePath = "/home/me/.local/share/pnpm/global/5/node_modules/.bin/codex";
    longest.pace = projectedPace(0.6, sceneTime(12, 31, 12, 55), wide.resetsAt, wide.checkedAt);
    longest.lastError =
        "Codex app-server did not return live limits: Codex app-server exited with status 1 "
        "while reading /home/me/.codex/config.toml";
    scenes.push_back(
        {"longestTexts", longest, {true, "Update 10.20.30 (4000) available"}, late + Seconds(1)});

    // The expiry in its alert wording, semibold: "tomorrow at 10:18 PM".
    auto alert = readyViewWithCredits(8, sceneTime(12, 26, 22, 18));
    RateLimitSnapshot alertSnapshot = *alert.state.snapshot();
    alertSnapshot.checkedAt = late;
    alertSnapshot.shortWindow = RateLimitShortWindow{100, 0, 300, late + Seconds(1800)};
    alert.state = MonitorState::ready(alertSnapshot);
    scenes.push_back({"longestAlert", alert, {}, late + Seconds(60)});

    // An account with a model-specific limit beside the main one, and more than fit.
    auto limits = readyViewWithCredits(63, sceneTime(12, 28, 15, 5));
    RateLimitSnapshot withLimits = *limits.state.snapshot();
    withLimits.shortWindow = RateLimitShortWindow{18, 82, 300, sceneTime(12, 25, 14, 0)};
    const RateLimitShortWindow sparkWeek{95, 5, 10080, sceneTime(12, 27, 15, 5)};
    const RateLimitShortWindow sparkHours{40, 60, 300, sceneTime(12, 25, 14, 0)};
    // The order matters, as limitsReached changes entries 0, 2 and 5 by index. The last two have
    // no name and are shown by their identifier; codex_review has a 5-hour window but no weekly
    // one.
    withLimits.extraLimits = {
        {"codex_bengalfox", "GPT-5.3-Codex-Spark", sparkWeek, sparkHours, std::nullopt},
        {"codex_mini", "Codex Mini", RateLimitShortWindow{20, 80, 10080, sceneTime(12, 27, 15, 5)},
         std::nullopt, std::nullopt},
        {"codex_review", "Code review", std::nullopt, sparkHours, std::nullopt},
        {"codex_cloud", "Cloud tasks",
         RateLimitShortWindow{70, 30, 10080, sceneTime(12, 27, 15, 5)}, std::nullopt, std::nullopt},
        {"codex_other", std::nullopt, sparkWeek, std::nullopt, std::nullopt},
        {"codex_last", std::nullopt, sparkWeek, std::nullopt, std::nullopt},
    };
    withLimits.credits = RateLimitCredits{true, false, "12.50"};
    withLimits.planType = "plus";
    limits.state = MonitorState::ready(std::move(withLimits));
    scenes.push_back({"everyLimit", limits, {}, soon});

    // Signed out since a reading: the figure stays, marked as old, with what to do.
    auto stale = readyView(63);
    stale.lastError =
        "Codex app-server did not return live limits: Codex is not signed in. Run codex login in "
        "a terminal, then Refresh.";
    stale.lastErrorDetail = "codex account authentication required to read rate limits";
    stale.failingSince = checked + Seconds(300);
    scenes.push_back({"staleSignedOut", stale, {}, checked + Seconds(900)});

    // Ready with this weekly figure beside a 5-hour window, the peer's reached type, the chart.
    const auto readyBeside = [](double weekly, RateLimitShortWindow window,
                                std::optional<std::string> reachedType, bool chart) {
        auto view = readyView(weekly);
        RateLimitSnapshot snapshot = *view.state.snapshot();
        snapshot.shortWindow = window;
        snapshot.rateLimitReachedType = std::move(reachedType);
        // Passes a copy, since the history below is made from the same snapshot.
        view.state = MonitorState::ready(snapshot);
        if (chart) {
            view.weekHistory = weekHistoryUpTo(snapshot);
        }
        return view;
    };
    // The week used up on Wednesday, with the five hours to spare: blocked until Friday.
    scenes.push_back({"blockedWeekly",
                      readyBeside(0, {60, 40, 300, sceneTime(12, 25, 14, 0)}, std::nullopt, true),
                      {},
                      soon});
    // Both used up: the week's reset, not the sooner one of the five hours, ends the block.
    scenes.push_back(
        {"blockedBoth",
         readyBeside(0, {100, 0, 300, sceneTime(12, 25, 11, 19)}, "rate_limit_reached", false),
         {},
         soon});
    // Quota left in both windows, but the workspace's credits are used up.
    scenes.push_back({"reachedType",
                      readyBeside(83, {10, 90, 300, sceneTime(12, 25, 14, 0)},
                                  "workspace_member_credits_depleted", true),
                      {},
                      soon});

    // An account with a 5-hour window alone, read as the main reading: from 10:24 AM, read at
    // 12:30 PM with its readings so far, faster and faster: at 30 % an hour it runs out at 2:50 PM.
    auto hours = readyView(70);
    RateLimitSnapshot fiveHours = *hours.state.snapshot();
    fiveHours.isWeekly = false;
    fiveHours.windowDurationMins = 300;
    fiveHours.resetsAt = sceneTime(12, 25, 15, 24);
    fiveHours.checkedAt = sceneTime(12, 25, 12, 30);
    hours.state = MonitorState::ready(fiveHours);
    auto hoursSoFar = std::make_shared<WeekHistory>();
    hoursSoFar->limitId = fiveHours.limitId;
    hoursSoFar->resetsAt = fiveHours.resetsAt;
    hoursSoFar->windowMinutes = fiveHours.windowDurationMins;
    for (int minutes = 0; minutes <= 120; minutes += 10) {
        // The used percentage grows with the square of the minutes: 7.5 after 60, 30 after 120. At
        // the end the curve climbs by 0.5 % a minute, which is the 30 % an hour given to the pace,
        // so the projection goes on in the line's direction.
        hoursSoFar->weekly.push_back(
            {sceneTime(12, 25, 10, 30) + Seconds(minutes * 60), 30.0 * minutes * minutes / 14400});
    }
    hours.weekHistory = hoursSoFar;
    hours.pace =
        projectedPace(30, sceneTime(12, 25, 14, 50), fiveHours.resetsAt, fiveHours.checkedAt);
    const Instant afterHalfPast = sceneTime(12, 25, 12, 31);
    scenes.push_back({"fiveHourOnly", hours, {}, afterHalfPast});
    // The view is used again for the used-up scene. The scene pushed above holds its own copy and
    // keeps its figures, history and pace.
    fiveHours.usedPercent = 100;
    fiveHours.remainingPercent = 0;
    fiveHours.rateLimitReachedType = "rate_limit_reached";
    hours.state = MonitorState::ready(fiveHours);
    hours.weekHistory.reset();
    hours.pace.reset();
    scenes.push_back({"fiveHourOnlyUsedUp", hours, {}, afterHalfPast});

    // Limits beside the main one used up: each blocks its own model, most urgent first, the
    // "+N more limits" row opened.
    auto reached = readyView(63);
    RateLimitSnapshot withReached = *reached.state.snapshot();
    withReached.shortWindow = limits.state.snapshot()->shortWindow;
    withReached.extraLimits = limits.state.snapshot()->extraLimits;
    // Each of the three is used up in another way: entry 0 by its week, entry 2 by its five hours,
    // entry 5 by a reached type although its window has 5 % left. With codex_extra there are seven
    // limits, for which the tests expect four rows and "+3 more limits".
    withReached.extraLimits[0].weekly =
        RateLimitShortWindow{100, 0, 10080, sceneTime(12, 27, 15, 5)};
    withReached.extraLimits[2].shortWindow =
        RateLimitShortWindow{100, 0, 300, sceneTime(12, 25, 14, 0)};
    withReached.extraLimits[5].rateLimitReachedType = "workspace_owner_credits_depleted";
    withReached.extraLimits.push_back({"codex_extra", "Codex Extra",
                                       RateLimitShortWindow{50, 50, 10080, sceneTime(12, 30, 9, 0)},
                                       std::nullopt, std::nullopt});
    reached.state = MonitorState::ready(std::move(withReached));
    scenes.push_back({"limitsReached", reached, {}, soon, true});

    // Read at 9:00, used up, reset at 9:02, looked at at 9:32 while reads fail.
    auto passed = readyView(0);
    // The stored figures still say that nothing is left, but 9:32 is past the reset of both
    // windows, so the tests expect 100% and a reset worded in the past.
    RateLimitSnapshot beforeReset = *passed.state.snapshot();
    beforeReset.checkedAt = sceneTime(12, 25, 9, 0);
    beforeReset.resetsAt = sceneTime(12, 25, 9, 2);
    beforeReset.shortWindow = RateLimitShortWindow{100, 0, 300, sceneTime(12, 25, 9, 2)};
    passed.state = MonitorState::ready(beforeReset);
    passed.lastError = "Codex app-server did not return live limits: Codex app-server stopped.";
    passed.failingSince = sceneTime(12, 25, 9, 10);
    scenes.push_back({"resetPassed", passed, {}, sceneTime(12, 25, 9, 32)});

    // The longest lead lines: a weekday a week ahead with two-digit hours, and the longest
    // reached type.
    auto longBlock = readyView(0);
    RateLimitSnapshot longWeek = *longBlock.state.snapshot();
    longWeek.checkedAt = sceneTime(12, 25, 22, 10);
    // Exactly seven days after the moment the scene is looked at.
    longWeek.resetsAt = localInstant("America/New_York", 2025, 1, 1, 22, 18);
    longWeek.shortWindow = RateLimitShortWindow{100, 0, 1439, sceneTime(12, 26, 22, 18)};
    longBlock.state = MonitorState::ready(longWeek);
    scenes.push_back({"longestBlocked", longBlock, {}, late});
    auto longReached = readyView(83);
    RateLimitSnapshot ownerLimit = *longReached.state.snapshot();
    ownerLimit.rateLimitReachedType = "workspace_owner_usage_limit_reached";
    longReached.state = MonitorState::ready(ownerLimit);
    scenes.push_back({"longestReachedType", longReached, {}, soon});
    return scenes;
}

PopoverScene popoverScene(const std::string& name) {
    // Makes the whole list on each call and returns a copy of the match, so a test may change its
    // scene without touching another's. Names have to be unique, as the first match wins.
    for (auto& scene : popoverScenes()) {
        if (scene.name == name) {
            return scene;
        }
    }
    // A mistyped name ends the test here rather than letting it run on an empty scene.
    throw std::invalid_argument("no popover scene " + name);
}

}  // namespace tallyglass::testing
