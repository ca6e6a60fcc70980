// One QApplication for every update test, on the offscreen platform: the layer's tests need no
// window, and the update window's tests need no display.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Never the user's session bus: Qt's theme and accessibility code would otherwise reach it.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tallyglass-update-tests");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
