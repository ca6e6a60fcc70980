#include "tray/MenuBarLimitGlyphImage.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "tray/TrayColors.h"

namespace tallyglass::MenuBarLimitGlyphImage {
namespace {

namespace Glyph = MenuBarLimitGlyph;

// The cell geometry has its origin at the bottom-left with y upwards; Qt's y grows downwards.
QPainterPath cellPath(int index) {
    QPainterPath path;
    const auto outline = Glyph::cellOutline(index);
    path.moveTo(outline[0].x, Glyph::canvasSize - outline[0].y);
    for (std::size_t i = 1; i < outline.size(); ++i) {
        path.lineTo(outline[i].x, Glyph::canvasSize - outline[i].y);
    }
    path.closeSubpath();
    return path;
}

void paintGlyph(QPainter& painter, const MenuBarLimitPresentation& presentation, TrayTheme theme) {
    const QColor fill = TrayColors::glyph(Glyph::fillColor(presentation.band), theme);
    const QColor filledOutline = TrayColors::glyph(Glyph::ColorRole::label, theme);
    QColor emptyOutline = filledOutline;
    emptyOutline.setAlphaF(static_cast<float>(Glyph::emptyOutlineAlpha));

    for (int i = 0; i < Glyph::cellCount; ++i) {
        const QPainterPath path = cellPath(i);
        const bool filled = Glyph::isFilledCell(i, presentation.filledCells);
        if (filled) {
            painter.fillPath(path, fill);
        }
        QPen pen(filled ? filledOutline : emptyOutline, Glyph::lineWidth);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.strokePath(path, pen);
    }
}

}  // namespace

QImage render(const MenuBarStatusLabelModel& label, TrayTheme theme, int pixelSize,
              qreal devicePixelRatio) {
    const int side = static_cast<int>(std::lround(pixelSize * devicePixelRatio));
    QImage glyph(side, side, QImage::Format_ARGB32_Premultiplied);
    glyph.fill(Qt::transparent);
    {
        QPainter painter(&glyph);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(side / Glyph::canvasSize, side / Glyph::canvasSize);
        paintGlyph(painter, label.presentation, theme);
    }
    if (label.opacity < 1) {
        // Dim the finished glyph as a whole, so a fill and its outline do not add up.
        QImage dimmed(side, side, QImage::Format_ARGB32_Premultiplied);
        dimmed.fill(Qt::transparent);
        QPainter painter(&dimmed);
        painter.setOpacity(label.opacity);
        painter.drawImage(0, 0, glyph);
        painter.end();
        glyph = std::move(dimmed);
    }
    glyph.setDevicePixelRatio(devicePixelRatio);
    return glyph;
}

QIcon icon(const MenuBarStatusLabelModel& label, TrayTheme theme, qreal devicePixelRatio) {
    QIcon result;
    for (int size : iconSizes) {
        result.addPixmap(QPixmap::fromImage(render(label, theme, size, devicePixelRatio)));
    }
    return result;
}

QIcon IconCache::icon(const MenuBarStatusLabelModel& label, TrayTheme theme,
                      qreal devicePixelRatio) {
    // Bounded by the glyph's forms (5 bands, 10 fills, 2 opacities); a guard all the same against
    // pixel ratios that change without end.
    constexpr std::size_t kMostIcons = 256;
    const Key key{label.presentation.band, label.presentation.filledCells, label.opacity, theme,
                  devicePixelRatio};
    if (auto found = icons_.find(key); found != icons_.end()) {
        return found->second;
    }
    if (icons_.size() >= kMostIcons) {
        icons_.clear();
    }
    return icons_.emplace(key, MenuBarLimitGlyphImage::icon(label, theme, devicePixelRatio))
        .first->second;
}

QString accessibleText(const MenuBarStatusLabelModel& label) {
    return QString::fromUtf8(MenuBarStatusLabelModel::accessibilityLabel.data(),
                             MenuBarStatusLabelModel::accessibilityLabel.size()) +
           QStringLiteral(": ") + QString::fromStdString(label.presentation.accessibilityValue);
}

}  // namespace tallyglass::MenuBarLimitGlyphImage
