/*
 * Renders the tray's limit glyph and packs it into icons. render() draws in canvas units on a
 * square image: the tile if the style has one, the cells, then the state's mark, and last it dims
 * the whole if the label asks for it. icon() renders each of iconSizes and gives the pixmaps to an
 * ImageIconEngine, and IconCache keeps the finished icons by everything the drawing depends on.
 * The overloads taking a theme turn it into a GlyphStyle and share the same path.
 */
#include "tray/MenuBarLimitGlyphImage.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "tray/ImageIconEngine.h"
#include "tray/TrayColors.h"

namespace tallyglass::MenuBarLimitGlyphImage {
namespace {

namespace Glyph = MenuBarLimitGlyph;

// The cell geometry has its origin at the bottom-left with y upwards; Qt's y grows downwards.
QPainterPath cellPath(int index) {
    QPainterPath path;
    const auto outline = Glyph::cellOutline(index);
    // On the 18-unit canvas a corner at height 3 lands at y 15. The first corner starts the path,
    // so the loop begins at the second.
    path.moveTo(outline[0].x, Glyph::canvasSize - outline[0].y);
    for (std::size_t i = 1; i < outline.size(); ++i) {
        path.lineTo(outline[i].x, Glyph::canvasSize - outline[i].y);
    }
    // Closing the path, rather than drawing a line back to the start, gives the first corner a
    // mitred join like the others.
    path.closeSubpath();
    return path;
}

// The band of the given width along the path's outline, mitred as the cells are stroked.
QPainterPath stroke(const QPainterPath& path, double width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setJoinStyle(Qt::MiterJoin);
    return stroker.createStroke(path);
}

// On a tile, the glyph brings the panel its colours are made for.
void paintTile(QPainter& painter, const GlyphStyle& style) {
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, Glyph::canvasSize, Glyph::canvasSize), Glyph::tileCornerRadius,
                        Glyph::tileCornerRadius);
    painter.fillPath(tile, TrayColors::color(GlyphColors::tile(style)));
}

void paintGlyph(QPainter& painter, const MenuBarLimitPresentation& presentation,
                const GlyphStyle& style, int pixels) {
    // Takes the image's real width in device pixels, not canvas units, so the line can be fitted
    // to the size drawn.
    const double emptyLineWidth = Glyph::emptyLineWidthAt(pixels, presentation.state);
    const QColor fill = TrayColors::glyph(Glyph::fillColor(presentation.band), style);
    const QColor filledOutline = TrayColors::glyph(Glyph::ColorRole::label, style);
    QColor emptyOutline = TrayColors::glyph(Glyph::emptyOutlineColor(presentation.state), style);
    // Replaces whatever alpha the style's colour carried.
    emptyOutline.setAlphaF(static_cast<float>(Glyph::emptyOutlineAlpha));

    for (int i = 0; i < Glyph::cellCount; ++i) {
        const QPainterPath path = cellPath(i);
        const bool filled = Glyph::isFilledCell(i, presentation.filledCells);
        if (filled) {
            painter.fillPath(path, fill);
        }
        // Stroked after the fill, so that the outline's inner half lies over the fill's edge.
        QPen pen(filled ? filledOutline : emptyOutline, filled ? Glyph::lineWidth : emptyLineWidth);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.strokePath(path, pen);
    }
}

QPointF canvasPoint(const Glyph::Point& point) {
    return {point.x, Glyph::canvasSize - point.y};
}

// The mark's outer shape, before its cut-outs.
QPainterPath markShape(Glyph::Mark mark) {
    QPainterPath shape;
    if (mark == Glyph::Mark::warning) {
        const auto corners = Glyph::warningTriangle();
        shape.moveTo(canvasPoint(corners[0]));
        shape.lineTo(canvasPoint(corners[1]));
        shape.lineTo(canvasPoint(corners[2]));
        shape.closeSubpath();
    } else {
        const double radius = Glyph::limitMarkRadius;
        shape.addEllipse(canvasPoint(Glyph::limitMarkCentre), radius, radius);
    }
    return shape;
}

// A stroke reaches half its width to either side, hence twice the distance; the union fills in the
// middle. A circle of radius 4 grown by 1 gets radius 5.
QPainterPath grown(const QPainterPath& shape, double by) {
    return stroke(shape, 2 * by).united(shape);
}

// What lies under the mark's clear ring and cut-outs: the tile where there is one, else the
// panel itself.
void clearTo(QPainter& painter, const QPainterPath& area, const GlyphStyle& style) {
    if (style.tile) {
        painter.fillPath(area, TrayColors::color(GlyphColors::tile(style)));
        return;
    }
    painter.save();
    // This mode erases to full transparency whatever the brush's colour, so the black below does
    // not show. Without the restore, later fills would erase too.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.fillPath(area, Qt::black);
    painter.restore();
}

// The order matters: the grown shape first clears a gap in the cells beneath, the mark is filled
// inside it, and the cut-outs are then opened in the mark.
void paintMark(QPainter& painter, Glyph::Mark mark, const GlyphStyle& style) {
    const QPainterPath shape = markShape(mark);
    clearTo(painter, grown(shape, Glyph::limitMarkGap), style);
    painter.fillPath(shape, TrayColors::glyph(Glyph::markColor(mark), style));
    QPainterPath cutOuts;
    // A box is given by its bottom edge with y upwards, while QRectF wants the top: on an 18-unit
    // canvas, bottom 4 and height 2 give y 12.
    for (const auto& box : Glyph::markCutOuts(mark)) {
        cutOuts.addRect(
            QRectF(box.left, Glyph::canvasSize - box.bottom - box.height, box.width, box.height));
    }
    clearTo(painter, cutOuts, style);
}

}  // namespace

QImage render(const MenuBarStatusLabelModel& label, TrayTheme theme, int pixelSize,
              qreal devicePixelRatio) {
    return render(label, GlyphStyle::forTheme(theme), pixelSize, devicePixelRatio);
}

QImage render(const MenuBarStatusLabelModel& label, const GlyphStyle& style, int pixelSize,
              qreal devicePixelRatio) {
    // Rounded to whole pixels: 22 at ratio 1.25 is 27.5 and becomes 28. The scale below uses the
    // rounded side, so the canvas still fills the image exactly.
    const int side = static_cast<int>(std::lround(pixelSize * devicePixelRatio));
    QImage glyph(side, side, QImage::Format_ARGB32_Premultiplied);
    glyph.fill(Qt::transparent);
    {
        // The inner block ends this painter before the image is read, moved or returned.
        QPainter painter(&glyph);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(side / Glyph::canvasSize, side / Glyph::canvasSize);
        if (style.tile) {
            paintTile(painter, style);
        }
        paintGlyph(painter, label.presentation, style, side);
        // Drawn last, because it clears part of the cells already painted.
        if (const auto mark = Glyph::mark(label.presentation.state); mark != Glyph::Mark::none) {
            paintMark(painter, mark, style);
        }
    }
    if (label.opacity < 1) {
        // Dim the finished glyph as a whole, so a fill and its outline do not add up.
        QImage dimmed(side, side, QImage::Format_ARGB32_Premultiplied);
        dimmed.fill(Qt::transparent);
        QPainter painter(&dimmed);
        painter.setOpacity(label.opacity);
        painter.drawImage(0, 0, glyph);
        // Ended before the move, as a painter must not be active on an image that is handed over.
        painter.end();
        glyph = std::move(dimmed);
    }
    // Set once the drawing is done; set earlier, it would make QPainter scale its coordinates a
    // second time.
    glyph.setDevicePixelRatio(devicePixelRatio);
    return glyph;
}

QIcon icon(const MenuBarStatusLabelModel& label, const GlyphStyle& style, qreal devicePixelRatio) {
    QVector<QPixmap> pixmaps;
    for (int size : iconSizes) {
        pixmaps.append(QPixmap::fromImage(render(label, style, size, devicePixelRatio)));
    }
    // QIcon takes ownership of the engine.
    return QIcon(new ImageIconEngine(std::move(pixmaps)));
}

QIcon icon(const MenuBarStatusLabelModel& label, TrayTheme theme, qreal devicePixelRatio) {
    return icon(label, GlyphStyle::forTheme(theme), devicePixelRatio);
}

QIcon IconCache::icon(const MenuBarStatusLabelModel& label, const GlyphStyle& style,
                      qreal devicePixelRatio) {
    // Bounded by the glyph's forms (5 bands, 10 fills, 6 states, 2 opacities) on the
    // panels met; a guard all the same against styles or pixel ratios that change without end.
    // Whatever render() draws from must be in the key.
    constexpr std::size_t kMostIcons = 256;
    // Packs the label colour as 0xRRGGBB, so red 18, green 52 and blue 86 give 0x123456. No colour
    // is 1 << 24, one above white's 0xFFFFFF, so it cannot be mistaken for a real one.
    const auto label24 = style.label ? (std::uint32_t(style.label->red) << 16 |
                                        std::uint32_t(style.label->green) << 8 | style.label->blue)
                                     : std::uint32_t(1) << 24;
    // The order must match that of Key in the header. The opacity and the pixel ratio are compared
    // exactly, so the slightest difference makes a new entry.
    const Key key{label.presentation.band,
                  label.presentation.filledCells,
                  label.presentation.state,
                  label.opacity,
                  style.variant,
                  label24,
                  style.tile,
                  devicePixelRatio};
    if (auto found = icons_.find(key); found != icons_.end()) {
        return found->second;
    }
    // Empties the whole cache instead of choosing an entry to drop. Icons already handed out stay
    // valid, since a QIcon shares its engine by reference count.
    if (icons_.size() >= kMostIcons) {
        icons_.clear();
    }
    // The qualified name is needed: a plain icon() would find this class's own member and call
    // itself without end.
    return icons_.emplace(key, MenuBarLimitGlyphImage::icon(label, style, devicePixelRatio))
        .first->second;
}

QIcon IconCache::icon(const MenuBarStatusLabelModel& label, TrayTheme theme,
                      qreal devicePixelRatio) {
    // Uses the same key as the other overload, so a theme and an equal style share one entry.
    return icon(label, GlyphStyle::forTheme(theme), devicePixelRatio);
}

QString accessibleText(const MenuBarStatusLabelModel& label) {
    return QString::fromStdString(label.toolTip);
}

}  // namespace tallyglass::MenuBarLimitGlyphImage
