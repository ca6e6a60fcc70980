#include <clocale>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QApplication>

#include "text/Catalogue.h"

// The Qt tests share one application object on the offscreen platform (unless told otherwise),
// also when ctest lists them. Their texts are in the language LC_ALL names, from the catalogues
// TALLYGLASS_LOCALEDIR points at.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const char* language = std::getenv("LC_ALL");
    if (std::getenv("TALLYGLASS_LOCALEDIR") != nullptr && language != nullptr &&
        std::setlocale(LC_MESSAGES, language) == nullptr) {
        // Else the texts would silently stay English and a translated run prove nothing.
        std::fprintf(stderr, "the %s locale is not generated (scripts/install-deps.sh)\n",
                     language);
        return 1;
    }
    tallyglass::Catalogue::initialise();
    return RUN_ALL_TESTS();
}
