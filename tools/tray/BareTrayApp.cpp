// The yardstick for the tray program's memory: a bare Qt 6 tray app with a painted icon and a
// hidden popup window, and nothing else. tools/measure_tray.py compares the two in one run.

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::white);
        painter.drawRect(QRectF(3, 3, 16, 16));
    }
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.setToolTip(QStringLiteral("bare"));
    icon.show();

    QWidget popup(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    popup.resize(386, 320);
    QObject::connect(&icon, &QSystemTrayIcon::activated, &popup,
                     [&popup] { popup.setVisible(!popup.isVisible()); });
    return application.exec();
}
