#include "text/Catalogue.h"

#include <clocale>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tallyglass {
namespace {

TEST(CatalogueFormatTest, FillsNamedPlaceholdersInTheirOrderInThePattern) {
    struct Case {
        const char* pattern;
        const char* expected;
    };
    const Case cases[] = {
        {"{name} limit reached, resets {when}", "5-hour limit reached, resets today"},
        // A translation may put the parts the other way round, or use one twice.
        {"{when}: {name}", "today: 5-hour"},
        {"{name} {name}", "5-hour 5-hour"},
        // Unknown names and lone braces stay as written; doubled braces write one.
        {"{other} and {name", "{other} and {name"},
        {"{{name}} is {name}", "{name} is 5-hour"},
        {"}", "}"},
        {"", ""},
        {"{}", "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Catalogue::format(c.pattern, {{"name", "5-hour"}, {"when", "today"}}), c.expected)
            << c.pattern;
    }
}

TEST(CatalogueFormatTest, AValueIsNotReadAsAPattern) {
    EXPECT_EQ(Catalogue::format("{a}{b}", {{"a", "{b}"}, {"b", "x"}}), "{b}x");
}

// The catalogues the build compiled, read the way the program reads them.
class TranslatedCatalogueTest : public testing::Test {
protected:
    void SetUp() override {
        if (std::setlocale(LC_MESSAGES, "de_DE.UTF-8") == nullptr) {
            GTEST_SKIP() << "the de_DE.UTF-8 locale is not generated (scripts/install-deps.sh)";
        }
        setenv("TALLYGLASS_LOCALEDIR", TALLYGLASS_TEST_LOCALEDIR, 1);
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        Catalogue::initialise();
    }
    void TearDown() override {
        unsetenv("LC_ALL");
        unsetenv("TALLYGLASS_LOCALEDIR");
        std::setlocale(LC_MESSAGES, "C");
        std::setlocale(LC_CTYPE, "C");
    }
};

TEST_F(TranslatedCatalogueTest, TranslatesWholePatternsAndPicksThePluralForm) {
    EXPECT_EQ(Catalogue::tr("Refresh"), "Aktualisieren");
    EXPECT_EQ(Catalogue::format(Catalogue::trn("{count} banked reset available",
                                               "{count} banked resets available", 1),
                                {{"count", "1"}}),
              "1 angesparter Reset verfügbar");
    EXPECT_EQ(Catalogue::format(Catalogue::trn("{count} banked reset available",
                                               "{count} banked resets available", 3),
                                {{"count", "3"}}),
              "3 angesparte Resets verfügbar");
    // A text the catalogue does not hold stays English whole.
    EXPECT_EQ(Catalogue::tr("A text no catalogue holds"), "A text no catalogue holds");
    EXPECT_TRUE(Catalogue::hasTranslation());
}

TEST(CatalogueWithoutTranslationTest, TheCLocaleHasNone) {
    std::setlocale(LC_MESSAGES, "C");
    EXPECT_FALSE(Catalogue::hasTranslation());
    EXPECT_EQ(Catalogue::tr("Refresh"), "Refresh");
}

TEST(CatalogueDirectoryTest, TheVariableOverridesEveryOtherPlace) {
    setenv("TALLYGLASS_LOCALEDIR", "/somewhere/locale", 1);
    EXPECT_EQ(Catalogue::localeDirectory(), "/somewhere/locale");
    unsetenv("TALLYGLASS_LOCALEDIR");
    // The test runs from the build tree, two folders below its top as the programs are, with no
    // share/locale beside it: the catalogues the build compiled.
    EXPECT_EQ(Catalogue::localeDirectory(), TALLYGLASS_TEST_LOCALEDIR);
}

}  // namespace
}  // namespace tallyglass
