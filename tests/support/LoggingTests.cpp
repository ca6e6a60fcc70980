/*
 * Checks the loggers through LogCapture: text from peers is escaped and bounded, and arguments are
 * formatted only for lines that will be written. Counted carries a pointer to a counter that its
 * fmt formatter raises, so a test can tell a line dropped before formatting from one formatted and
 * then dropped.
 */
#include "support/Logging.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/Text.h"

namespace tallyglass {
namespace {

// Counts how often a log line asked for it to be formatted.
struct Counted {
    int* formats;
};

// Peers' texts reach log lines through format arguments: every line leaves the loggers as one
// line, whatever it carries.
TEST(LoggingTest, ALineCarriesAPeersTextAsOneEscapedLine) {
    testing::LogCapture capture;
    setLogLevel(LogLevel::info);
    // The explicit length of 39 keeps the embedded NUL and what follows; without it the string
    // would end at the NUL.
    const std::string peer = std::string("denied\r\nLimitMonitor info: Updated\0\x1b[2J", 39);
    logger("LoggingTest.peer")->error("Refresh failed: {}", peer);
    logger("LoggingTest.peer")->error("Flood: {}", std::string(100 * 1024, 'x'));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0],
              "LoggingTest.peer error: Refresh failed: denied\\r\\nLimitMonitor info: "
              "Updated\\x00\\x1b[2J");
    // The slack of 64 covers what is added around the text, such as the 24 bytes of
    // "LoggingTest.peer error: ".
    EXPECT_LT(lines[1].size(), kLogTextLimit + 64);
}

}  // namespace
}  // namespace tallyglass

// The specialization must be at a scope enclosing fmt and come before the first log call that
// formats a Counted, hence the break in the namespaces.
template <>
struct fmt::formatter<tallyglass::Counted> : fmt::formatter<int> {
    auto format(const tallyglass::Counted& counted, format_context& context) const {
        ++*counted.formats;
        return fmt::formatter<int>::format(*counted.formats, context);
    }
};

namespace tallyglass {
namespace {

TEST(LoggingTest, WithoutSinksALineIsNotFormattedAndLevelsComeBackWithThem) {
    setLogSinks({});
    auto early = logger("LoggingTest.early");  // created while nothing listens
    int formats = 0;
    early->error("discarded {}", Counted{&formats});
    EXPECT_EQ(formats, 0);

    {
        testing::LogCapture capture;
        setLogLevel(LogLevel::info);
        // Raises the count to 1; the next two lines fall below their level and leave it there, so
        // the warning prints 2.
        early->info("kept {}", Counted{&formats});
        logger("LoggingTest.late")->debug("below the level {}", Counted{&formats});
        setLogLevel(LogLevel::warn);
        early->info("below the level {}", Counted{&formats});
        early->warn("kept {}", Counted{&formats});
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"LoggingTest.early info: kept 1",
                                                             "LoggingTest.early warning: kept 2"}));
        setLogLevel(LogLevel::info);
    }
    // An error passes either level used here, so only the missing sink can keep the count at 2.
    early->error("discarded again {}", Counted{&formats});
    EXPECT_EQ(formats, 2);
}

}  // namespace
}  // namespace tallyglass
