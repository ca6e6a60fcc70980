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

void paintLimitMark(QPainter& painter, TrayTheme theme) {
    const QPointF centre(Glyph::limitMarkCentre.x, Glyph::canvasSize - Glyph::limitMarkCentre.y);
    const double radius = Glyph::limitMarkRadius;
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setBrush(Qt::black);
    painter.drawEllipse(centre, radius + Glyph::limitMarkGap, radius + Glyph::limitMarkGap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setBrush(TrayColors::glyph(Glyph::limitMarkColor, theme));
    painter.drawEllipse(centre, radius, radius);
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setBrush(Qt::black);
    painter.drawRect(QRectF(centre.x() - Glyph::limitMarkBarWidth / 2,
                            centre.y() - Glyph::limitMarkBarHeight / 2, Glyph::limitMarkBarWidth,
                            Glyph::limitMarkBarHeight));
    painter.restore();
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
        if (label.presentation.shortLimitReached) {
            paintLimitMark(painter, theme);
        }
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

QString accessibleText(const MenuBarStatusLabelModel& label) {
    QString text = QString::fromUtf8(MenuBarStatusLabelModel::accessibilityLabel.data(),
                                     MenuBarStatusLabelModel::accessibilityLabel.size()) +
                   QStringLiteral(": ") +
                   QString::fromStdString(label.presentation.accessibilityValue);
    if (label.limitAlarm) {
        text = QString::fromStdString(*label.limitAlarm) + QLatin1Char('\n') + text;
    }
    return text;
}

}  // namespace tallyglass::MenuBarLimitGlyphImage
