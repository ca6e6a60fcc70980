/*
 * Renders the tray glyph into square transparent images and bundles these into icons. render()
 * paints in canvas units scaled to the pixel size: the halo if the style asks for one, then the
 * cells, then the limit mark, and finally a dimmed copy of the whole when the label's opacity is
 * below 1. icon() calls render() once for each entry of iconSizes, and the overloads taking a
 * TrayTheme turn it into a GlyphStyle first. IconCache stands in front of them and keeps finished
 * icons under the values the drawing reads.
 */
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
    // Flips y: on the 18-unit canvas a corner at height 4 lands at 14. The first corner is read
    // without a check, so an outline needs at least one point.
    path.moveTo(outline[0].x, Glyph::canvasSize - outline[0].y);
    for (std::size_t i = 1; i < outline.size(); ++i) {
        path.lineTo(outline[i].x, Glyph::canvasSize - outline[i].y);
    }
    path.closeSubpath();
    return path;
}

// The halo lies under every cell, so a neighbour's halo never covers a cell; around filled cells
// it is opaque, around empty ones as faint as their outline is meant to be (their inside stays
// clear, as an empty cell's is).
void paintHalo(QPainter& painter, const MenuBarLimitPresentation& presentation) {
    QPainterPathStroker stroker;
    // The stroke is centred on the cell's path, so half of this width lies on each side: half the
    // outline plus one haloWidth beyond it.
    stroker.setWidth(Glyph::lineWidth + 2 * GlyphColors::haloWidth);
    stroker.setJoinStyle(Qt::MiterJoin);
    QPainterPath filledHalo;
    QPainterPath emptyHalo;
    for (int i = 0; i < Glyph::cellCount; ++i) {
        const QPainterPath path = cellPath(i);
        const QPainterPath ring = stroker.createStroke(path);
        if (Glyph::isFilledCell(i, presentation.filledCells)) {
            // The stroke alone is a hollow ring; uniting it with the cell's own path closes the
            // inside, so the halo also lies behind the fill.
            filledHalo = filledHalo.united(ring.united(path));
        } else {
            emptyHalo = emptyHalo.united(ring);
        }
    }
    QColor faint = TrayColors::color(GlyphColors::halo());
    faint.setAlphaF(static_cast<float>(GlyphColors::emptyHaloAlpha));
    // The filled halo is cut out, so where the two meet it alone is painted. Gathering the empty
    // cells' rings in one united path keeps the faint colour from adding up where neighbouring
    // rings overlap.
    painter.fillPath(emptyHalo.subtracted(filledHalo), faint);
    painter.fillPath(filledHalo, TrayColors::color(GlyphColors::halo()));
}

void paintGlyph(QPainter& painter, const MenuBarLimitPresentation& presentation,
                const GlyphStyle& style) {
    const QColor fill = TrayColors::glyph(Glyph::fillColor(presentation.band), style);
    const QColor filledOutline = TrayColors::glyph(Glyph::ColorRole::label, style);
    QColor emptyOutline = filledOutline;
    emptyOutline.setAlphaF(static_cast<float>(Glyph::emptyOutlineAlpha));

    if (style.halo) {
        paintHalo(painter, presentation);
    }
    for (int i = 0; i < Glyph::cellCount; ++i) {
        const QPainterPath path = cellPath(i);
        const bool filled = Glyph::isFilledCell(i, presentation.filledCells);
        if (filled) {
            painter.fillPath(path, fill);
        }
        // Stroked after the fill, because the inner half of the line lies on top of it.
        QPen pen(filled ? filledOutline : emptyOutline, Glyph::lineWidth);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.strokePath(path, pen);
    }
}

// Clears a round hole in the finished cells, paints the disc into it and cuts a bar out of the
// disc. CompositionMode_Clear makes pixels transparent whatever the brush colour, so the black
// brushes merely give the shapes an inside. It needs a target with an alpha channel and has to run
// after paintGlyph(), or the cells would cover the mark.
void paintLimitMark(QPainter& painter, const GlyphStyle& style) {
    const QPointF centre(Glyph::limitMarkCentre.x, Glyph::canvasSize - Glyph::limitMarkCentre.y);
    const double radius = Glyph::limitMarkRadius;
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setBrush(Qt::black);
    // The hole is limitMarkGap wider than the disc all round, which keeps the mark apart from the
    // cells.
    painter.drawEllipse(centre, radius + Glyph::limitMarkGap, radius + Glyph::limitMarkGap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (style.halo) {
        // On an unknown panel the disc sits on the cells' halo, as they do.
        const double halo = radius + GlyphColors::haloWidth;
        painter.setBrush(TrayColors::color(GlyphColors::halo()));
        painter.drawEllipse(centre, halo, halo);
    }
    painter.setBrush(TrayColors::glyph(Glyph::limitMarkColor, style));
    painter.drawEllipse(centre, radius, radius);
    // The bar is cut last, through disc and halo alike, so the panel shows through it.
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
    return render(label, GlyphStyle::forTheme(theme), pixelSize, devicePixelRatio);
}

QImage render(const MenuBarStatusLabelModel& label, const GlyphStyle& style, int pixelSize,
              qreal devicePixelRatio) {
    // Physical pixels, rounded half away from zero: 22 logical pixels at a ratio of 1.25 are 27.5,
    // so the image is 28 wide.
    const int side = static_cast<int>(std::lround(pixelSize * devicePixelRatio));
    QImage glyph(side, side, QImage::Format_ARGB32_Premultiplied);
    glyph.fill(Qt::transparent);
    {
        // The block ends this painter before the image is read, replaced or returned.
        QPainter painter(&glyph);
        painter.setRenderHint(QPainter::Antialiasing);
        // Maps the canvas onto the whole image: 36 pixels for 18 units scale by 2.
        painter.scale(side / Glyph::canvasSize, side / Glyph::canvasSize);
        paintGlyph(painter, label.presentation, style);
        if (label.presentation.shortLimitReached) {
            paintLimitMark(painter, style);
        }
    }
    if (label.opacity < 1) {
        // Dim the finished glyph as a whole, so a fill and its outline do not add up.
        QImage dimmed(side, side, QImage::Format_ARGB32_Premultiplied);
        dimmed.fill(Qt::transparent);
        QPainter painter(&dimmed);
        painter.setOpacity(label.opacity);
        painter.drawImage(0, 0, glyph);
        // Painting has to end before the image is moved away.
        painter.end();
        glyph = std::move(dimmed);
    }
    // Set last: on an image with a ratio above 1, QPainter would apply that ratio on top of the
    // scale above, and drawImage() would draw the glyph smaller.
    glyph.setDevicePixelRatio(devicePixelRatio);
    return glyph;
}

QIcon icon(const MenuBarStatusLabelModel& label, const GlyphStyle& style, qreal devicePixelRatio) {
    QIcon result;
    for (int size : iconSizes) {
        result.addPixmap(QPixmap::fromImage(render(label, style, size, devicePixelRatio)));
    }
    return result;
}

QIcon icon(const MenuBarStatusLabelModel& label, TrayTheme theme, qreal devicePixelRatio) {
    return icon(label, GlyphStyle::forTheme(theme), devicePixelRatio);
}

QIcon IconCache::icon(const MenuBarStatusLabelModel& label, const GlyphStyle& style,
                      qreal devicePixelRatio) {
    // Bounded by the glyph's forms (5 bands, 10 fills, the short limit's mark, 2 opacities) on the
    // panels met; a guard all the same against styles or pixel ratios that change without end.
    // Whatever render() draws from must be in the key.
    constexpr std::size_t kMostIcons = 256;
    // Packs the colour as 0xRRGGBB, so red 255, green 128, blue 0 gives 0xFF8000. A style without
    // a label colour gets bit 24, which no packed colour reaches, so it stays distinct from black.
    const auto label24 = style.label ? (std::uint32_t(style.label->red) << 16 |
                                        std::uint32_t(style.label->green) << 8 | style.label->blue)
                                     : std::uint32_t(1) << 24;
    // The accessible value and the limit alarm are left out: they feed accessibleText() and do not
    // change a pixel.
    const Key key{label.presentation.band,
                  label.presentation.filledCells,
                  label.presentation.shortLimitReached,
                  label.opacity,
                  style.variant,
                  label24,
                  style.halo,
                  devicePixelRatio};
    if (auto found = icons_.find(key); found != icons_.end()) {
        return found->second;
    }
    if (icons_.size() >= kMostIcons) {
        // QIcon is implicitly shared, so icons handed out earlier stay valid when the map is
        // emptied.
        icons_.clear();
    }
    // Qualified, because the plain name would find the member functions inside this class and call
    // the cache again.
    return icons_.emplace(key, MenuBarLimitGlyphImage::icon(label, style, devicePixelRatio))
        .first->second;
}

QIcon IconCache::icon(const MenuBarStatusLabelModel& label, TrayTheme theme,
                      qreal devicePixelRatio) {
    return icon(label, GlyphStyle::forTheme(theme), devicePixelRatio);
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
