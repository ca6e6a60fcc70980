// Draws the application icon from the tray glyph's own cell geometry: all nine cells filled on a
// rounded tile. Writes tallyglass.svg and tallyglass-<size>.png for each size into a folder.
//
//   tallyglass_make_icons OUTPUT_DIR SIZE...

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "ui/MenuBarLimitPresentation.h"

namespace {

namespace glyph = tallyglass::MenuBarLimitGlyph;

// The icon is laid out on a 256-unit square, y downwards as in SVG and QPainter.
constexpr double kIconSize = 256;
constexpr double kTileInset = 8;
constexpr double kTileRadius = 52;
constexpr double kGlyphScale = 11.6;  // icon units per glyph point

// Tile and cell colours: a dark slate tile, cells in the light tone of a healthy quota.
constexpr const char* kTileTop = "#34495e";
constexpr const char* kTileBottom = "#1c2833";
constexpr const char* kCellFill = "#f4f7fa";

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

// A glyph point (y upwards) on the icon square, the glyph centred on the tile.
QPointF iconPoint(const glyph::Point& point) {
    static const Extent extent = glyphExtent();
    const double centreX = (extent.minX + extent.maxX) / 2;
    const double centreY = (extent.minY + extent.maxY) / 2;
    return {kIconSize / 2 + (point.x - centreX) * kGlyphScale,
            kIconSize / 2 - (point.y - centreY) * kGlyphScale};
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string svg() {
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
        << "  <g fill=\"" << kCellFill << "\" stroke=\"" << kCellFill << "\" stroke-width=\""
        << number(glyph::lineWidth * kGlyphScale) << "\" stroke-linejoin=\"round\">\n";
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

    QPen pen{QColor(kCellFill)};
    pen.setWidthF(glyph::lineWidth * kGlyphScale);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(QColor(kCellFill));
    for (int i = 0; i < glyph::cellCount; ++i) {
        QPainterPath path;
        const auto outline = glyph::cellOutline(i);
        path.moveTo(iconPoint(outline[0]));
        for (std::size_t k = 1; k < outline.size(); ++k) {
            path.lineTo(iconPoint(outline[k]));
        }
        path.closeSubpath();
        painter.drawPath(path);
    }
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
