// Draws the application icon as the tray draws its glyph: all nine cells filled (a healthy
// quota, in the colours of a dark panel) on a rounded tile. The PNGs go through the tray's own
// glyph painter and the SVG is written from the same cell geometry and colours, so the icon and
// the tray glyph cannot drift apart. Writes tallyglass.svg and tallyglass-<size>.png.
//
//   tallyglass_make_icons OUTPUT_DIR SIZE...

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include "tray/MenuBarLimitGlyphImage.h"
#include "tray/TrayColors.h"
#include "ui/MenuBarLimitPresentation.h"

namespace {

namespace glyph = tallyglass::MenuBarLimitGlyph;

// The icon is laid out on a 256-unit square, y downwards as in SVG and QPainter.
constexpr double kIconSize = 256;
constexpr double kTileInset = 8;
constexpr double kTileRadius = 52;
constexpr double kGlyphScale = 11.6;  // icon units per glyph point

// A dark slate tile, so the glyph takes its dark-panel colours.
constexpr const char* kTileTop = "#34495e";
constexpr const char* kTileBottom = "#1c2833";
constexpr auto kTheme = tallyglass::TrayTheme::dark;

tallyglass::MenuBarStatusLabelModel fullGlyph() {
    tallyglass::MenuBarStatusLabelModel label(tallyglass::MonitorView{}, tallyglass::Instant{});
    label.presentation = tallyglass::MenuBarLimitPresentation(
        1.0, tallyglass::QuotaIndicatorBand::healthy, glyph::cellCount, "100% weekly remaining");
    return label;
}

std::string colorName(glyph::ColorRole role) {
    return tallyglass::TrayColors::glyph(role, kTheme).name().toStdString();
}

struct Extent {
    double minX, maxX, minY, maxY;
};

Extent glyphExtent() {
    Extent extent{1e9, -1e9, 1e9, -1e9};
    for (int i = 0; i < glyph::cellCount; ++i) {
        for (const auto& point : glyph::cellOutline(i)) {
            extent.minX = std::min(extent.minX, point.x);
            extent.maxX = std::max(extent.maxX, point.x);
            extent.minY = std::min(extent.minY, point.y);
            extent.maxY = std::max(extent.maxY, point.y);
        }
    }
    return extent;
}

// The top-left corner of the glyph's 18-point canvas on the icon square, placed so that the
// cells (not the canvas, whose margins differ) sit in the middle of the tile.
QPointF canvasOrigin() {
    static const Extent extent = glyphExtent();
    const double centreX = (extent.minX + extent.maxX) / 2;
    const double centreY = (extent.minY + extent.maxY) / 2;
    return {kIconSize / 2 - centreX * kGlyphScale,
            kIconSize / 2 - (glyph::canvasSize - centreY) * kGlyphScale};
}

// A glyph point (y upwards) on the icon square.
QPointF iconPoint(const glyph::Point& point) {
    const QPointF origin = canvasOrigin();
    return {origin.x() + point.x * kGlyphScale,
            origin.y() + (glyph::canvasSize - point.y) * kGlyphScale};
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string svg() {
    const auto presentation = fullGlyph().presentation;
    const std::string fill = colorName(glyph::fillColor(presentation.band));
    const std::string outline = colorName(glyph::ColorRole::label);
    std::ostringstream out;
    const std::string size = number(kIconSize);
    const std::string tile = number(kIconSize - 2 * kTileInset);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << size << "\" height=\"" << size
        << "\" viewBox=\"0 0 " << size << ' ' << size << "\">\n"
        << "  <defs>\n"
        << "    <linearGradient id=\"tile\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">\n"
        << "      <stop offset=\"0\" stop-color=\"" << kTileTop << "\"/>\n"
        << "      <stop offset=\"1\" stop-color=\"" << kTileBottom << "\"/>\n"
        << "    </linearGradient>\n"
        << "  </defs>\n"
        << "  <rect x=\"" << number(kTileInset) << "\" y=\"" << number(kTileInset) << "\" width=\""
        << tile << "\" height=\"" << tile << "\" rx=\"" << number(kTileRadius)
        << "\" fill=\"url(#tile)\"/>\n"
        << "  <g fill=\"" << fill << "\" stroke=\"" << outline << "\" stroke-width=\""
        << number(glyph::lineWidth * kGlyphScale) << "\" stroke-linejoin=\"miter\">\n";
    for (int i = 0; i < glyph::cellCount; ++i) {
        out << "    <path d=\"";
        const auto outline = glyph::cellOutline(i);
        for (std::size_t k = 0; k < outline.size(); ++k) {
            const QPointF p = iconPoint(outline[k]);
            out << (k == 0 ? "M" : " L") << number(p.x()) << ',' << number(p.y());
        }
        out << " Z\"/>\n";
    }
    out << "  </g>\n</svg>\n";
    return out.str();
}

QImage png(int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(pixels / kIconSize, pixels / kIconSize);

    QLinearGradient gradient(0, kTileInset, 0, kIconSize - kTileInset);
    gradient.setColorAt(0, QColor(kTileTop));
    gradient.setColorAt(1, QColor(kTileBottom));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    const double tile = kIconSize - 2 * kTileInset;
    painter.drawRoundedRect(QRectF(kTileInset, kTileInset, tile, tile), kTileRadius, kTileRadius);

    // The glyph from the tray's painter, at a whole pixel so that small sizes stay crisp.
    const double scale = pixels / kIconSize;
    const int side = static_cast<int>(std::lround(glyph::canvasSize * kGlyphScale * scale));
    const QImage cells = tallyglass::MenuBarLimitGlyphImage::render(fullGlyph(), kTheme, side);
    painter.resetTransform();
    const QPointF origin = canvasOrigin() * scale;
    painter.drawImage(QPointF(std::round(origin.x()), std::round(origin.y())), cells);
    painter.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SIZE...\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::string svgPath = folder + "/tallyglass.svg";
    std::ofstream svgFile(svgPath);
    svgFile << svg();
    if (!svgFile.flush()) {
        std::fprintf(stderr, "cannot write %s\n", svgPath.c_str());
        return 1;
    }
    for (int arg = 2; arg < argc; ++arg) {
        const int pixels = std::atoi(argv[arg]);
        const std::string path = folder + "/tallyglass-" + std::to_string(pixels) + ".png";
        if (!png(pixels).save(QString::fromStdString(path), "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
