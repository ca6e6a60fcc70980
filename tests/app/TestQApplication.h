#pragma once

#include <QApplication>

namespace tallyglass::testing {

// The one QApplication of a test program, made at the first call; for SetUpTestSuite.
inline void ensureQApplication() {
    static int argc = 1;
    static char name[] = "tallyglass_tests";
    static char* argv[] = {name, nullptr};
    static QApplication application(argc, argv);
}

}  // namespace tallyglass::testing
