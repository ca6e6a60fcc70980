/*
 * Checks that log arguments are formatted only for lines that are kept, for a logger made before
 * the capture as well as one made during it. Counted raises a counter through its pointer when
 * formatted, so skipped work shows as an unchanged count.
 */
#include "support/Logging.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace tallyglass {
namespace {

// Counts how often a log line asked for it to be formatted.
struct Counted {
    int* formats;
};

}  // namespace
}  // namespace tallyglass

template <>
struct fmt::formatter<tallyglass::Counted> : fmt::formatter<int> {
    auto format(const tallyglass::Counted& counted, format_context& context) const {
        // Counted up before printing, so the text includes this call: the first kept line ends in
        // 1 and the second in 2.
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
        early->info("kept {}", Counted{&formats});
        logger("LoggingTest.late")->debug("below the level {}", Counted{&formats});
        setLogLevel(LogLevel::warn);
        early->info("below the level {}", Counted{&formats});
        early->warn("kept {}", Counted{&formats});
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"LoggingTest.early info: kept 1",
                                                             "LoggingTest.early warning: kept 2"}));
        setLogLevel(LogLevel::info);
    }
    early->error("discarded again {}", Counted{&formats});
    // Still 2: neither of the two lines below the level nor this last one reached the formatter.
    EXPECT_EQ(formats, 2);
}

}  // namespace
}  // namespace tallyglass
