// One tray program per session, against a private session bus (run-in-session.sh empty).

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include "app/TrayInstance.h"

namespace tallyglass {
namespace {

// Each name gives a connection of its own, so the bus sees separate clients within one process.
// Asking twice for the same name would return the same connection, and no rivalry could be tested.
// The address must be set; the test skips before calling this if it is not.
QDBusConnection connect(const char* name) {
    return QDBusConnection::connectToBus(
        QString::fromLocal8Bit(std::getenv("DBUS_SESSION_BUS_ADDRESS")), QString::fromLatin1(name));
}

TEST(TrayInstanceTest, TheFirstProgramHoldsTheSessionUntilItsConnectionEnds) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "needs a private session bus (run-in-session.sh)";
    }
    int argc = 1;
    char name[] = "tray-instance-tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

    {
        // These handles end with the block, since a connection closes only when its last handle is
        // gone as well as its name disconnected.
        auto first = connect("first");
        ASSERT_TRUE(first.isConnected());
        EXPECT_EQ(TrayInstance::claim(first), TrayInstance::Claim::claimed);
        auto second = connect("second");
        EXPECT_EQ(TrayInstance::claim(second), TrayInstance::Claim::runningElsewhere);
    }

    // The bus releases the name of a connection that has gone, however the program ended.
    QDBusConnection::disconnectFromBus(QStringLiteral("first"));
    auto third = connect("third");
    auto claim = TrayInstance::claim(third);
    // The bus learns of the closed connection in its own time, so the claim is repeated for about
    // two seconds, 100 times 20 ms. The second connection is still open: its refused claim must
    // not have left it waiting in line for the name.
    for (int tries = 0; claim != TrayInstance::Claim::claimed && tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        claim = TrayInstance::claim(third);
    }
    EXPECT_EQ(claim, TrayInstance::Claim::claimed);

    // With no bus to ask, the answer is neither claimed nor runningElsewhere, so a caller can tell
    // a missing guard from a rival.
    const auto nowhere = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/tallyglass-test-bus"), QStringLiteral("nowhere"));
    EXPECT_EQ(TrayInstance::claim(nowhere), TrayInstance::Claim::unguarded);
}

}  // namespace
}  // namespace tallyglass
