#include <gtest/gtest.h>

#include <QApplication>

// The Qt tests share one application object on the offscreen platform (unless told otherwise),
// also when ctest lists them.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
