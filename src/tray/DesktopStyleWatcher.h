#pragma once

#include <string>

#include <QFileSystemWatcher>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QTimer>

#include "ui/DesktopStyle.h"

namespace tallyglass {

// The desktop's stated style, read from its own files and followed as they change: on Plasma,
// kdeglobals and plasmarc in the user's configuration folder (which Plasma rewrites whole when the
// colour scheme changes); on Xfce, xfconfd's files of the panel's and the xsettings channels.
// GUI thread only.
class DesktopStyleWatcher final : public QObject {
    Q_OBJECT

public:
    // currentDesktop: XDG_CURRENT_DESKTOP; configFolder: $XDG_CONFIG_HOME, else ~/.config.
    DesktopStyleWatcher(std::string currentDesktop, QString configFolder,
                        QObject* parent = nullptr);

    const DesktopStyle& style() const { return style_; }
    // Reads the style once and follows it from then on.
    void start();

signals:
    // Emitted only when the style differs from the one before.
    void styleChanged();

private:
    void read();

    std::string currentDesktop_;
    QString configFolder_;
    QFileSystemWatcher files_;
    QTimer settle_;
    DesktopStyle style_;
};

// The configuration folder of XDG_CONFIG_HOME and HOME, as the environment gives them.
QString configFolder(const std::string& xdgConfigHome, const std::string& home);

// A palette of those colours (disabled texts in the inactive colour).
QPalette paletteOf(const DesktopColors& colors);

}  // namespace tallyglass
