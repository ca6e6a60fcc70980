#include "tray/SymbolIcons.h"

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QDir>
#include <QPainter>
#include <QStandardPaths>

// A static library's resources are registered only when asked for; from the global namespace.
static void registerBundledSymbols() {
    Q_INIT_RESOURCE(symbols);
}

namespace tallyglass::SymbolIcons {
namespace {

// Every symbol the popover names, with its freedesktop counterpart: Adwaita's symbolic icon of
// that name is bundled as :/tallyglass/symbols/NAME.svg.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kIconNames = {{
    {"calendar", "x-office-calendar-symbolic"},
    {"timer", "preferences-system-time-symbolic"},
    {"speedometer", "power-profile-performance-symbolic"},
    {"gauge.medium", "power-profile-balanced-symbolic"},
    {"ellipsis.circle", "view-more-symbolic"},
    {"creditcard", "emblem-documents-symbolic"},
    {"person.crop.circle", "avatar-default-symbolic"},
    {"ticket", "starred-symbolic"},
    {"calendar.badge.clock", "alarm-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"exclamationmark.octagon.fill", "dialog-error-symbolic"},
    {"terminal", "utilities-terminal-symbolic"},
    {"bell", "preferences-system-notifications-symbolic"},
    {"hammer", "applications-engineering-symbolic"},
    {"clock.badge.exclamationmark", "appointment-missed-symbolic"},
    {"arrow.down.circle", "software-update-available-symbolic"},
    {"arrow.clockwise", "view-refresh-symbolic"},
    {"arrow.down.to.line", "document-save-symbolic"},
    {"info.circle", "help-about-symbolic"},
}};

constexpr auto kFallbackTheme = "Adwaita";

}  // namespace

std::vector<std::string_view> symbols() {
    std::vector<std::string_view> names;
    for (const auto& entry : kIconNames) {
        names.push_back(entry.first);
    }
    return names;
}

std::string_view iconName(std::string_view symbol) {
    for (const auto& [name, icon] : kIconNames) {
        if (name == symbol) {
            return icon;
        }
    }
    return {};
}

void installThemeFallback() {
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& dataDir :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        const QString icons = QDir(dataDir).filePath(QStringLiteral("icons"));
        if (!paths.contains(icons)) {
            paths.append(icons);
        }
    }
    QIcon::setThemeSearchPaths(paths);
    QIcon::setFallbackThemeName(kFallbackTheme);
    // Without a desktop theme Qt looks nowhere; the fallback alone is then the theme.
    if (QIcon::themeName().isEmpty()) {
        QIcon::setThemeName(kFallbackTheme);
    }
}

QString bundledFile(std::string_view symbol) {
    static const bool registered = (registerBundledSymbols(), true);
    (void)registered;
    const std::string_view name = iconName(symbol);
    if (name.empty()) {
        return {};
    }
    return QStringLiteral(":/tallyglass/symbols/") +
           QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())) +
           QStringLiteral(".svg");
}

QIcon icon(std::string_view symbol) {
    // Never the desktop's theme: Breeze and Xfce's themes have no symbolic variant of several of
    // these names, and their full-colour icons turn into solid shapes when tinted.
    const QString file = bundledFile(symbol);
    return file.isEmpty() ? QIcon() : QIcon(file);
}

namespace {

QPixmap paintTinted(std::string_view symbol, int pixelSize, const QColor& tint,
                    qreal devicePixelRatio) {
    const QIcon source = icon(symbol);
    if (source.isNull()) {
        return {};
    }
    const int side = static_cast<int>(std::lround(pixelSize * devicePixelRatio));
    QImage image = source.pixmap(QSize(pixelSize, pixelSize), devicePixelRatio)
                       .toImage()
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.size() != QSize(side, side)) {
        image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), tint);
    }
    QPixmap result = QPixmap::fromImage(std::move(image));
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

}  // namespace

QPixmap tinted(std::string_view symbol, int pixelSize, const QColor& tint, qreal devicePixelRatio) {
    // The same pixmap for the same request: an icon made from it then finds the sizes it painted
    // before in Qt's process-wide pixmap cache, where a pixmap painted afresh for every update of
    // the popover would add entries of its own each time. Made and used on the GUI thread only;
    // never destroyed, so no pixmap outlives the application object in a static destructor.
    using Key = std::tuple<std::string, int, QRgb, qreal, QString>;
    static auto* const made = new std::map<Key, QPixmap>;
    constexpr std::size_t kMostPixmaps = 256;  // a few symbols in a few colours; a guard
    Key key{std::string(symbol), pixelSize, tint.rgba(), devicePixelRatio, QIcon::themeName()};
    if (auto found = made->find(key); found != made->end()) {
        return found->second;
    }
    if (made->size() >= kMostPixmaps) {
        made->clear();
    }
    QPixmap pixmap = paintTinted(symbol, pixelSize, tint, devicePixelRatio);
    made->emplace(std::move(key), pixmap);
    return pixmap;
}

}  // namespace tallyglass::SymbolIcons
