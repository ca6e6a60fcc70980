/*
 * Turns the desktop's configuration files into a DesktopStyle and signals when that style changes.
 * start() picks the folder to watch by the desktop's name and does the first read. From then on a
 * change in the folder starts the settle timer, whose timeout runs read() again. read() gathers
 * the files, has desktopStyle() judge them and compares the result with the style kept in style_,
 * so listeners hear of real differences alone. The two free functions at the end stand apart from
 * the watcher: one derives the folder's path, the other turns stated colours into a palette.
 */
#include "tray/DesktopStyleWatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "support/Logging.h"

namespace tallyglass {
namespace {

// A colour scheme change rewrites several files within a moment; read once they are written.
constexpr int kSettleMs = 200;
// In bytes, 1048576. A larger file is passed over whole rather than cut short, since half a file
// could be misread.
constexpr qint64 kLargestConfig = 1 << 20;

// Gives nothing for a file that is missing, unreadable or too large, but an empty string for an
// empty file.
std::optional<std::string> readConfig(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLargestConfig) {
        return std::nullopt;
    }
    // The limit is given again because the file may have grown since its size was checked.
    return file.read(kLargestConfig).toStdString();
}

// Where xfconfd keeps its channels, each in a file of its own that it replaces on a change.
QString xfconfFolder(const QString& configFolder) {
    return configFolder + QStringLiteral("/xfce4/xfconf/xfce-perchannel-xml");
}

QColor qColour(Rgb colour) {
    return QColor(colour.red, colour.green, colour.blue);
}

}  // namespace

DesktopStyleWatcher::DesktopStyleWatcher(std::string currentDesktop, QString configFolder,
                                         QObject* parent)
    : QObject(parent),
      currentDesktop_(std::move(currentDesktop)),
      configFolder_(std::move(configFolder)) {
    // Starting a running timer restarts it, so a burst of changes ends in one read: changes at 0,
    // 50 and 120 ms are read at 320 ms.
    settle_.setSingleShot(true);
    settle_.setInterval(kSettleMs);
    connect(&settle_, &QTimer::timeout, this, &DesktopStyleWatcher::read);
}

void DesktopStyleWatcher::start() {
    if (!configFolder_.isEmpty()) {
        // The folder, not the files: they are replaced, and may not exist yet.
        if (namesDesktop(currentDesktop_, "KDE")) {
            files_.addPath(configFolder_);
        } else if (namesDesktop(currentDesktop_, "XFCE") &&
                   QFileInfo::exists(xfconfFolder(configFolder_))) {
            // QFileSystemWatcher can watch a path only if it exists, hence the check before this
            // branch is taken.
            files_.addPath(xfconfFolder(configFolder_));
        }
        // The overload without arguments drops the signal's path and keeps the interval set in the
        // constructor.
        connect(&files_, &QFileSystemWatcher::directoryChanged, &settle_,
                qOverload<>(&QTimer::start));
        connect(&files_, &QFileSystemWatcher::fileChanged, &settle_, qOverload<>(&QTimer::start));
    }
    // Read after the watch is set up, so a change made meanwhile still leads to another read. This
    // may emit styleChanged before start() returns, so listeners should be connected first.
    read();
}

void DesktopStyleWatcher::read() {
    // For other desktops, or without a folder, the files stay unset and the style rests on the
    // desktop's name.
    DesktopFiles files;
    if (namesDesktop(currentDesktop_, "KDE") && !configFolder_.isEmpty()) {
        const QDir folder(configFolder_);
        files.kdeglobals = readConfig(folder.filePath(QStringLiteral("kdeglobals")));
        files.plasmarc = readConfig(folder.filePath(QStringLiteral("plasmarc")));
    } else if (namesDesktop(currentDesktop_, "XFCE") && !configFolder_.isEmpty()) {
        const QDir folder(xfconfFolder(configFolder_));
        files.xfcePanel = readConfig(folder.filePath(QStringLiteral("xfce4-panel.xml")));
        files.xsettings = readConfig(folder.filePath(QStringLiteral("xsettings.xml")));
    }
    const DesktopStyle style = desktopStyle(currentDesktop_, files);
    // Also ends the reads caused by unrelated files in the watched folder. The first read is
    // compared with a default DesktopStyle.
    if (style == style_) {
        return;
    }
    // Stored before the signal, so that a slot calling style() gets the new one.
    style_ = style;
    if (style_.colors) {
        logger("TrayTheme")
            ->info("The desktop's colour scheme: windows {}, panel {}",
                   qColour(style_.colors->window).name().toStdString(),
                   style_.panel == TrayTheme::dark ? "dark" : "light");
    } else if (style_.panel || style_.scheme) {
        auto name = [](std::optional<TrayTheme> theme) {
            return !theme ? "not stated" : *theme == TrayTheme::dark ? "dark" : "light";
        };
        logger("TrayTheme")
            ->info("The desktop's style: panel {}, windows {}", name(style_.panel),
                   name(style_.scheme));
    }
    emit styleChanged();
}

// A relative XDG_CONFIG_HOME is ignored: "conf" with a HOME of "/home/u" gives "/home/u/.config".
// With neither usable the result is empty, which the watcher takes as having no folder.
QString configFolder(const std::string& xdgConfigHome, const std::string& home) {
    if (!xdgConfigHome.empty() && xdgConfigHome.front() == '/') {
        return QString::fromStdString(xdgConfigHome);
    }
    return home.empty() ? QString() : QString::fromStdString(home) + QStringLiteral("/.config");
}

QPalette paletteOf(const DesktopColors& colors) {
    // This constructor derives a full set of roles from the two colours, so those not set below
    // still suit the scheme.
    QPalette palette(qColour(colors.button), qColour(colors.window));
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, qColour(colors.window));
        palette.setColor(group, QPalette::WindowText, qColour(colors.windowText));
        palette.setColor(group, QPalette::Base, qColour(colors.base));
        palette.setColor(group, QPalette::Text, qColour(colors.text));
        palette.setColor(group, QPalette::Button, qColour(colors.button));
        palette.setColor(group, QPalette::ButtonText, qColour(colors.buttonText));
        palette.setColor(group, QPalette::Highlight, qColour(colors.highlight));
        palette.setColor(group, QPalette::HighlightedText, qColour(colors.highlightedText));
        palette.setColor(group, QPalette::PlaceholderText, qColour(colors.inactiveText));
        palette.setColor(group, QPalette::ToolTipBase, qColour(colors.window));
        palette.setColor(group, QPalette::ToolTipText, qColour(colors.windowText));
    }
    // Disabled fields take the window's colour as their base, so they do not stand out as
    // editable.
    palette.setColor(QPalette::Disabled, QPalette::Window, qColour(colors.window));
    palette.setColor(QPalette::Disabled, QPalette::Base, qColour(colors.window));
    palette.setColor(QPalette::Disabled, QPalette::Button, qColour(colors.button));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, qColour(colors.inactiveText));
    }
    return palette;
}

}  // namespace tallyglass
