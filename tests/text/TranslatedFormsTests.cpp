#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "text/Catalogue.h"
#include "text/Formatters.h"
#include "ui/LocalTime.h"

namespace tallyglass {
namespace {

namespace fmt = DisplayFormatters;

// The forms each language's catalogue gives the locale's data: the program's own catalogues,
// read the way the program reads them, with the locale's LC_TIME. en_GB has no catalogue: its
// texts are the English ones, in the order of its own date format.
class TranslatedFormsTest : public ::testing::Test {
protected:
    void use(const std::string& locale, const char* zone) {
        const std::string name = locale + ".UTF-8";
        locale_t data = newlocale(LC_ALL_MASK, name.c_str(), nullptr);
        if (data == nullptr) {
            GTEST_SKIP() << "the " << name << " locale is not generated (scripts/install-deps.sh)";
        }
        freelocale(data);
        unsetenv("LANGUAGE");
        setenv("LC_ALL", name.c_str(), 1);
        setenv("TALLYGLASS_LOCALEDIR", TALLYGLASS_TEST_LOCALEDIR, 1);
        Catalogue::initialise();
        fmt::setFormattingEnvironment({locale, zone, "/home/me"});
    }
    void TearDown() override {
        unsetenv("LC_ALL");
        unsetenv("TALLYGLASS_LOCALEDIR");
        std::setlocale(LC_MESSAGES, "C");
        std::setlocale(LC_CTYPE, "C");
        fmt::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    }
};

TEST_F(TranslatedFormsTest, APercentageAsTheLanguageWritesIt) {
    struct Case {
        const char* locale;
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {"en_US", 62.5, "63%"},
        {"en_GB", 62.5, "63%"},
        // A no-break space, so that no line breaks between the number and the sign.
        {"de_DE", 62.5, "63\u00A0%"},
        {"de_DE", 0, "0\u00A0%"},
        {"de_DE", -2.5, "-3\u00A0%"},
        {"fr_FR", 12.49, "12\u202F%"},
        {"es_ES", 99.5, "100\u00A0%"},
        {"pt_BR", 62.5, "63%"},
    };
    for (const auto& c : cases) {
        use(c.locale, "UTC");
        if (IsSkipped()) {
            return;
        }
        EXPECT_EQ(fmt::percentage(c.value), c.expected) << c.locale << " " << c.value;
    }
}

TEST_F(TranslatedFormsTest, TheMonthAndDayAndTheDatePhraseAroundThem) {
    struct Case {
        const char* locale;
        const char* zone;
        int month;
        int day;
        const char* monthAndDay;
        const char* phrase;  // beyond two weeks, at 15:05 local
    };
    const Case cases[] = {
        {"en_US", "America/New_York", 4, 9, "April 9", "on April 9 at 3:05 PM"},
        {"en_GB", "Europe/London", 4, 9, "9 April", "on 9 April at 15:05"},
        {"de_DE", "Europe/Berlin", 4, 9, "9. April", "am 9. April um 15:05"},
        {"fr_FR", "Europe/Paris", 4, 9, "9 avril", "le 9 avril à 15:05"},
        {"es_ES", "Europe/Madrid", 4, 9, "9 de abril", "el 9 de abril a las 15:05"},
        {"pt_BR", "America/Sao_Paulo", 4, 9, "9 de abril", "em 9 de abril às 15:05"},
        // The first of a month, which French and Brazilian Portuguese write as an ordinal.
        {"en_US", "America/New_York", 5, 1, "May 1", "on May 1 at 3:05 PM"},
        {"en_GB", "Europe/London", 5, 1, "1 May", "on 1 May at 15:05"},
        {"de_DE", "Europe/Berlin", 5, 1, "1. Mai", "am 1. Mai um 15:05"},
        {"fr_FR", "Europe/Paris", 5, 1, "1er mai", "le 1er mai à 15:05"},
        {"es_ES", "Europe/Madrid", 5, 1, "1 de mayo", "el 1 de mayo a las 15:05"},
        {"pt_BR", "America/Sao_Paulo", 5, 1, "1º de maio", "em 1º de maio às 15:05"},
    };
    for (const auto& c : cases) {
        use(c.locale, c.zone);
        if (IsSkipped()) {
            return;
        }
        const Instant date = testing::localInstant(c.zone, 2024, c.month, c.day, 15, 5);
        const Instant now = testing::localInstant(c.zone, 2024, 3, 15, 12, 5);
        EXPECT_EQ(fmt::monthAndDay(date), c.monthAndDay) << c.locale;
        EXPECT_EQ(fmt::bankedResetExpiryDayAndTime(date, now), c.phrase) << c.locale;
    }
}

TEST_F(TranslatedFormsTest, TheWordBeforeATimeFollowsItsHour) {
    struct Case {
        const char* locale;
        const char* zone;
        int hour;
        const char* today;   // alertResetDayAndTime, the same day
        const char* phrase;  // bankedResetExpiryDayAndTime, beyond two weeks
    };
    const Case cases[] = {
        // Spanish and Portuguese say one o'clock in the singular: "a la 1", "à 1".
        {"es_ES", "Europe/Madrid", 1, "hoy a la 01:05", "el 9 de abril a la 01:05"},
        {"es_ES", "Europe/Madrid", 13, "hoy a las 13:05", "el 9 de abril a las 13:05"},
        {"es_ES", "Europe/Madrid", 0, "hoy a las 00:05", "el 9 de abril a las 00:05"},
        {"pt_BR", "America/Sao_Paulo", 1, "hoje à 01:05", "em 9 de abril à 01:05"},
        {"pt_BR", "America/Sao_Paulo", 0, "hoje à 00:05", "em 9 de abril à 00:05"},
        {"pt_BR", "America/Sao_Paulo", 2, "hoje às 02:05", "em 9 de abril às 02:05"},
        // A 12-hour clock counts its own hour: 1 PM is one o'clock.
        {"en_US", "America/New_York", 13, "today at 1:05 PM", "on April 9 at 1:05 PM"},
        {"de_DE", "Europe/Berlin", 1, "heute um 01:05", "am 9. April um 01:05"},
        {"fr_FR", "Europe/Paris", 1, "aujourd’hui à 01:05", "le 9 avril à 01:05"},
    };
    for (const auto& c : cases) {
        use(c.locale, c.zone);
        if (IsSkipped()) {
            return;
        }
        const Instant date = testing::localInstant(c.zone, 2024, 4, 9, c.hour, 5);
        const Instant sameDay = testing::localInstant(c.zone, 2024, 4, 9, 0, 1);
        const Instant before = testing::localInstant(c.zone, 2024, 3, 15, 12, 5);
        EXPECT_EQ(fmt::alertResetDayAndTime(date, sameDay), c.today) << c.locale << " " << c.hour;
        EXPECT_EQ(fmt::bankedResetExpiryDayAndTime(date, before), c.phrase)
            << c.locale << " " << c.hour;
    }
}

}  // namespace
}  // namespace tallyglass
