/*
 * Checks the path from feed bytes to an offered update: compareDottedVersions orders version
 * texts, parseUpdateFeed turns a document into items or throws UpdateFeedError, and newestUpdate
 * chooses an item for a running build. Documents come from files through feedFile or are built
 * with feedWithItems and item, which lets a test spoil one field of an otherwise readable entry. A
 * malformed item among readable ones is skipped with a logged warning, while a feed with no
 * readable item among its entries fails with the first item's error.
 */
#include "update/UpdateFeed.h"

#include <QFile>

#include <gtest/gtest.h>

#include "UpdateFakes.h"
#include "UpdateTestSupport.h"
#include "support/LogCapture.h"

namespace tallyglass {
namespace {

using testing::runningBuild;

using testing::feedFile;

// Wraps items in a readable RSS 2.0 document and binds the tallyglass prefix they use; an item
// parsed outside this wrapper would have an undeclared prefix.
QByteArray feedWithItems(const std::string& items) {
    return QByteArray::fromStdString(
        "<?xml version=\"1.0\"?>\n"
        "<rss version=\"2.0\" xmlns:tallyglass=\"urn:tallyglass:update-feed:1\"><channel>"
        "<title>Releases</title>" +
        items + "</channel></rss>");
}

// The defaults give a readable link and date, so a test names only what it wants to spoil. Values
// are inserted unescaped, and an empty one leaves an empty element in place rather than removing
// it.
std::string item(const std::string& display, const std::string& build,
                 const std::string& link = "https://example.org/r",
                 const std::string& date = "Mon, 14 Dec 2026 10:00:00 +0000") {
    return "<item><tallyglass:displayVersion>" + display +
           "</tallyglass:displayVersion><tallyglass:buildVersion>" + build +
           "</tallyglass:buildVersion><pubDate>" + date + "</pubDate><link>" + link +
           "</link></item>";
}

// Parts compare as numbers from the left: 1.10 is above 1.9 because 10 > 9. Missing parts count as
// zero, so 1.3 equals 1.3.0, and leading zeros do not matter. The longest pair exceeds 64 bits and
// differs in the last digit, so neither overflow nor rounding may creep in.
TEST(DottedVersionsTest, CompareAsNumbers) {
    struct Row {
        const char* left;
        const char* right;
        int expected;  // -1, 0, 1
    } rows[] = {
        {"1.10", "1.9", 1},  {"1.9", "1.10", -1},
        {"130", "120", 1},   {"1100", "190", 1},
        {"1.3", "1.3.0", 0}, {"1.3.1", "1.3", 1},
        {"01.02", "1.2", 0}, {"0", "0.0.0", 0},
        {"2", "10", -1},     {"99999999999999999999999", "99999999999999999999998", 1},
    };
    for (const auto& row : rows) {
        const auto order = compareDottedVersions(row.left, row.right);
        ASSERT_TRUE(order) << row.left << " " << row.right;
        // The ordering is reduced to -1, 0 or 1 so that it can be compared with, and printed
        // beside, the expected number.
        EXPECT_EQ(*order < 0   ? -1
                  : *order > 0 ? 1
                               : 0,
                  row.expected)
            << row.left << " vs " << row.right;
    }
}

// Such text gives no order at all instead of counting as zero, whichever side it is on. Spaces and
// signs are refused too.
TEST(DottedVersionsTest, TextThatIsNotADottedNumberDoesNotCompare) {
    for (const char* text : {"", "dev", "1.", ".1", "1..2", "1.2b", " 1.2", "1.2 ", "-1", "1,2"}) {
        EXPECT_FALSE(compareDottedVersions(text, "1")) << '"' << text << '"';
        EXPECT_FALSE(compareDottedVersions("1", text)) << '"' << text << '"';
    }
}

// The parser keeps the order of the file, with 130 ahead of 1100; choosing the greatest is left to
// newestUpdate.
TEST(UpdateFeedTest, ReadsItemsInDocumentOrder) {
    const auto items = parseUpdateFeed(feedFile("unordered.xml"));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].displayVersion, "1.3");
    EXPECT_EQ(items[0].version, "130");
    EXPECT_EQ(items[0].releasePage, "https://releases.tallyglass.test/1.3");
    // Seconds since the Unix epoch for 14 December 2026, 10:00 UTC.
    EXPECT_EQ(items[0].publishedAt.time_since_epoch().count(), 1797242400);
    EXPECT_EQ(items[1].version, "1100");
}

// Reads the sample from the docs directory itself, so a change there that the parser cannot read
// fails here.
TEST(UpdateFeedTest, TheSampleFeedOfTheDocumentationReads) {
    QFile file(TALLYGLASS_TEST_DATA_DIR "/../docs/update-feed.xml");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto items = parseUpdateFeed(file.readAll());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(newestUpdate(items, runningBuild())->version, "130");
}

// Elements are matched by namespace as well as name: other:buildVersion shares its local name with
// the real one, yet 999 must not be taken. The display version also loses its surrounding spaces.
TEST(UpdateFeedTest, UnknownElementsAndOtherNamespacesAreIgnored) {
    const auto items = parseUpdateFeed(feedWithItems(
        "<image><url>https://example.org/i.png</url></image>"
        "<item "
        "xmlns:other=\"urn:other\"><title>T</title><other:buildVersion>999</other:buildVersion>"
        "<tallyglass:displayVersion> 1.3 </tallyglass:displayVersion>"
        "<tallyglass:buildVersion>130</tallyglass:buildVersion>"
        "<enclosure url=\"https://example.org/t.deb\" length=\"1\" type=\"x\"/>"
        "<pubDate>Mon, 14 Dec 2026 10:00:00 +0000</pubDate><link>https://example.org/1.3</link>"
        "</item>"));
    ASSERT_EQ(items.size(), 1u);
    // The date is copied from the parsed item, so this comparison is about the other fields.
    EXPECT_EQ(items[0],
              (UpdateItem{"1.3", "130", items[0].publishedAt, "https://example.org/1.3"}));
}

// No items is a valid answer, not an error; only a channel whose items are present but unreadable
// fails.
TEST(UpdateFeedTest, AChannelWithoutItemsOffersNothing) {
    EXPECT_TRUE(parseUpdateFeed(feedWithItems("")).empty());
}

// The rows go from the document inwards: nothing to read, broken XML, the wrong kind of document,
// then items with one bad field. The item rows hold no readable item, which is why they throw;
// with two bad items the text is that of item 1.
TEST(UpdateFeedTest, UnreadableFeedsFailWithAClearText) {
    struct Row {
        const char* name;
        QByteArray document;
        std::string error;  // the text, or its beginning when it ends in "..."
    } rows[] = {
        {"empty", "", "The update feed is empty"},
        {"blank", " \n\t", "The update feed is empty"},
        {"malformed", feedFile("malformed.xml"), "The update feed is not well-formed XML: ..."},
        {"truncated", feedFile("newer.xml").left(300),
         "The update feed is not well-formed XML: ..."},
        {"trailing garbage", feedWithItems("") + "<rss/>",
         "The update feed is not well-formed XML: ..."},
        {"not xml", "{\"version\": \"1.3\"}", "The update feed is not well-formed XML: ..."},
        {"atom", "<feed xmlns=\"http://www.w3.org/2005/Atom\"></feed>",
         "The update feed is not an RSS 2.0 document"},
        {"rss 0.91", "<rss version=\"0.91\"><channel/></rss>",
         "The update feed is not an RSS 2.0 document"},
        {"no channel", "<rss version=\"2.0\"></rss>", "The update feed is not an RSS 2.0 document"},
        {"no build",
         feedWithItems("<item><tallyglass:displayVersion>1.3</tallyglass:displayVersion>"
                       "<pubDate>Mon, 14 Dec 2026 10:00:00 +0000</pubDate>"
                       "<link>https://example.org/</link></item>"),
         "The update feed's item 1 has no build version"},
        {"text build", feedWithItems(item("1.3", "1.3b")),
         "The update feed's item 1 has a build version that is not a dotted number: 1.3b"},
        {"every item malformed", feedWithItems(item("1.3", "") + item("1.4", "1.4b")),
         "The update feed's item 1 has no build version"},
        {"no display version", feedWithItems(item("", "130")),
         "The update feed's item 1 has no display version"},
        {"bad date", feedWithItems(item("1.3", "130", "https://example.org/", "yesterday")),
         "The update feed's item 1 has a publication date that is not RFC 822: yesterday"},
        {"http page", feedWithItems(item("1.3", "130", "http://example.org/1.3")),
         "The update feed's item 1 has no https release page link"},
        {"file page", feedWithItems(item("1.3", "130", "file:///etc/passwd")),
         "The update feed's item 1 has no https release page link"},
        {"no page", feedWithItems(item("1.3", "130", "")),
         "The update feed's item 1 has no https release page link"},
    };
    for (const auto& row : rows) {
        try {
            parseUpdateFeed(row.document);
            ADD_FAILURE() << row.name << ": no error";
        } catch (const UpdateFeedError& error) {
            // The part after the prefix is left open where the XML error has its own details.
            // Dropping the three dots leaves the text up to the space after the colon to compare.
            if (row.error.ends_with("...")) {
                EXPECT_TRUE(
                    error.description().starts_with(row.error.substr(0, row.error.size() - 3)))
                    << row.name << ": " << error.description();
            } else {
                EXPECT_EQ(error.description(), row.error) << row.name;
            }
        }
    }
}

// The numbers in the warnings count positions in the document, skipped items included, hence 2 and
// 4. A skipped item must not be offered either: 150 is the greatest dotted build but has an http
// page, so 140, shown as 1.4, wins.
TEST(UpdateFeedTest, MalformedItemsAreSkippedAndLogged) {
    testing::LogCapture logs;
    const auto items = parseUpdateFeed(
        feedWithItems(item("1.2", "120") + item("9.9", "9.9b") + item("1.4", "140") +
                      item("1.5", "150", "http://example.org/1.5") + item("1.3", "130")));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(newestUpdate(items, runningBuild())->displayVersion, "1.4");
    EXPECT_TRUE(
        logs.contains("Updates warning: Skipped an item of the update feed: The update "
                      "feed's item 2 has a build version that is not a dotted number: "
                      "9.9b"));
    EXPECT_TRUE(
        logs.contains("Updates warning: Skipped an item of the update feed: The update "
                      "feed's item 4 has no https release page link"));
}

TEST(UpdateFeedTest, EntityExpansionIsBounded) {
    // A billion laughs: Qt's reader stops expanding, the feed fails instead of eating memory.
    std::string doctype = "<!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">";
    // Each entity refers ten times to the one before it. From the 10 letters of a, nine levels up
    // to j would expand to 10^10 letters out of a document of a few hundred bytes.
    for (char level = 'b'; level <= 'j'; ++level) {
        const std::string previous(1, char(level - 1));
        doctype += std::string("<!ENTITY ") + level + " \"";
        for (int i = 0; i < 10; ++i) {
            doctype += "&" + previous + ";";
        }
        doctype += "\">";
    }
    doctype += "]>";
    const QByteArray document = QByteArray::fromStdString(
        doctype + "<rss version=\"2.0\"><channel><title>&j;</title></channel></rss>");
    EXPECT_THROW(parseUpdateFeed(document), UpdateFeedError);
}

// Builds decide when the running one is a number, and they compare as numbers: 1100 is above 190,
// although as text "190" would sort later. A build equal to the running one is no update. With
// "dev" as the build, 0.1.4 is offered build 110 from the older feed, while 1.1 is offered
// nothing.
TEST(NewestUpdateTest, PicksTheGreatestBuildAboveTheRunningOne) {
    const auto feed = [](const char* name) { return parseUpdateFeed(feedFile(name)); };
    struct Row {
        const char* feed;
        BuildIdentity running;
        std::optional<std::string> expectedBuild;
    } rows[] = {
        {"newer.xml", runningBuild(), "130"},
        {"same.xml", runningBuild(), std::nullopt},
        {"older.xml", runningBuild(), std::nullopt},
        {"unordered.xml", runningBuild(), "1100"},
        {"unordered.xml", {"1.9", "190"}, "1100"},
        {"unordered.xml", {"1.10", "1100"}, std::nullopt},
        {"unordered.xml", {"2.0", "2000"}, std::nullopt},
        // A development build has no build number: display versions decide.
        {"unordered.xml", {"1.3", "dev"}, "1100"},
        {"older.xml", {"0.1.4", "dev"}, "110"},
        {"older.xml", {"1.1", "dev"}, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto update = newestUpdate(feed(row.feed), row.running);
        // Reduces the result to its build, so that no update and an expected std::nullopt compare
        // equal.
        EXPECT_EQ(update ? std::optional(update->version) : std::nullopt, row.expectedBuild)
            << row.feed << " running " << row.running.version << " (" << row.running.build << ")";
    }
}

}  // namespace
}  // namespace tallyglass
