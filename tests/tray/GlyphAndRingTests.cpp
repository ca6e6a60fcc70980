#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "tray/LimitRingPainter.h"
#include "tray/MenuBarLimitGlyphImage.h"
#include "tray/TrayColors.h"

namespace tallyglass {
namespace {

namespace Glyph = MenuBarLimitGlyph;
using Role = Glyph::ColorRole;

constexpr int kSize = 64;  // 3.56 pixels per unit: cell interiors and outlines are whole pixels

// The used share is derived as the complement, so the two percentages agree: 63 remaining gives 37
// used. The short window keeps its default here; limitedWith is the variant that fills it in.
MonitorState readyWith(double percent) {
    RateLimitSnapshot snapshot;
    snapshot.remainingPercent = percent;
    snapshot.usedPercent = 100 - percent;
    return MonitorState::ready(snapshot);
}

// The label of a view showing the state, at a moment before every reset of the readings here.
MenuBarStatusLabelModel labelOf(MonitorState state, bool refreshing = false) {
    MonitorView view;
    view.state = std::move(state);
    view.isRefreshing = refreshing;
    return MenuBarStatusLabelModel(view, instantFromSeconds(60));
}

// A point of the glyph's y-up canvas as a pixel of the image.
QPoint pixelAt(double x, double y, int size = kSize) {
    // The vertical axis is flipped because image rows count downwards from the top. Flooring picks
    // the pixel that contains the point: at 3.56 pixels per unit, x = 4 falls at 14.2 and so in
    // column 14. The size must be the image's real pixel size, not its logical size.
    const double scale = size / Glyph::canvasSize;
    return {static_cast<int>(std::floor(x * scale)),
            static_cast<int>(std::floor((Glyph::canvasSize - y) * scale))};
}

// Colours read back from premultiplied pixels are off by rounding where alpha is low.
::testing::AssertionResult sameRgb(const QColor& actual, const QColor& expected) {
    // Alpha is left out of the comparison, so callers check it on their own. The tolerance applies
    // to each channel separately.
    const int tolerance = 4;
    if (std::abs(actual.red() - expected.red()) <= tolerance &&
        std::abs(actual.green() - expected.green()) <= tolerance &&
        std::abs(actual.blue() - expected.blue()) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual.name().toStdString() << " is not " << expected.name().toStdString();
}

// A cell is a slanted parallelogram, so halfway up it has shifted sideways by half the slant.
// Adding that to half the width gives the true middle; half the width alone would land left or
// right of it, depending on the slant.
QPoint cellCentre(int index, int size = kSize) {
    const auto origin = Glyph::cellOrigin(index);
    return pixelAt(origin.x + (Glyph::cellWidth + Glyph::cellSlant) / 2,
                   origin.y + Glyph::cellHeight / 2, size);
}

// The middle of the cell's bottom edge, on its outline.
QPoint cellBottomEdge(int index) {
    const auto origin = Glyph::cellOrigin(index);
    return pixelAt(origin.x + Glyph::cellWidth / 2, origin.y);
}

// One expected drawing: how many cells are filled for a state, and in which colour role. With a
// count of 0 the fill role is not compared, since no cell reaches the filled branch.
struct GlyphCase {
    const char* name;
    MonitorState state;
    int filled;
    Role fill;
};

// The cells a state's mark covers in part: 0, 1 and 3, the first to empty.
bool underTheMark(int index) {
    return index == 0 || index == 1 || index == 3;
}

TEST(MenuBarLimitGlyphImageTest, CellsFilledPerBandAndSlotCount) {
    const std::vector<GlyphCase> cases = {
        {"idle", MonitorState::idle(), 0, Role::label},
        {"failed", MonitorState::failed("boom"), 0, Role::red},
        {"used up", readyWith(0), 0, Role::red},
        {"one slot", readyWith(5), 1, Role::red},
        {"two slots", readyWith(20), 2, Role::orange},
        {"three slots", readyWith(30), 3, Role::label},
        {"six slots", readyWith(63), 6, Role::label},
        {"full", readyWith(100), 9, Role::label},
    };
    for (const TrayTheme theme : {TrayTheme::light, TrayTheme::dark}) {
        const QColor label = TrayColors::glyph(Role::label, theme);
        for (const auto& c : cases) {
            const auto model = labelOf(c.state);
            const bool marked = Glyph::mark(model.presentation.state) != Glyph::Mark::none;
            const QImage image = MenuBarLimitGlyphImage::render(model, theme, kSize, 1);
            ASSERT_EQ(image.size(), QSize(kSize, kSize)) << c.name;
            const QColor fill = TrayColors::glyph(c.fill, theme);
            const QColor empty =
                TrayColors::glyph(Glyph::emptyOutlineColor(model.presentation.state), theme);
            for (int i = 0; i < Glyph::cellCount; ++i) {
                if (marked && underTheMark(i)) {
                    continue;
                }
                const QColor centre = image.pixelColor(cellCentre(i));
                const QColor edge = image.pixelColor(cellBottomEdge(i));
                const std::string where = std::string(c.name) + " " + std::string(rawName(theme)) +
                                          " cell " + std::to_string(i);
                if (i >= 9 - c.filled) {
                    EXPECT_EQ(centre, fill) << where;
                    EXPECT_TRUE(sameRgb(edge, label)) << where;
                    EXPECT_GT(edge.alpha(), 240) << where;
                } else {
                    EXPECT_EQ(centre.alpha(), 0) << where;
                    EXPECT_TRUE(sameRgb(edge, empty)) << where;
                    EXPECT_NEAR(edge.alpha(), Glyph::emptyOutlineAlpha * 255, 3) << where;
                }
            }
            // Between the rows of cells the canvas stays clear (used up, the wide red outlines
            // all but meet).
            if (model.presentation.state != GlyphState::usedUp) {
                EXPECT_EQ(image.pixelColor(pixelAt(14, 12.2)).alpha(), 0) << c.name;
            }
            EXPECT_EQ(image.pixelColor(kSize - 1, kSize - 1).alpha(), 0) << c.name;
        }
    }
}

TEST(MenuBarLimitGlyphImageTest, TemplateColourFollowsThePanel) {
    const MenuBarStatusLabelModel full = labelOf(readyWith(100));
    const QColor onLight =
        MenuBarLimitGlyphImage::render(full, TrayTheme::light, kSize).pixelColor(cellCentre(4));
    const QColor onDark =
        MenuBarLimitGlyphImage::render(full, TrayTheme::dark, kSize).pixelColor(cellCentre(4));
    EXPECT_LT(onLight.lightness(), 60);  // dark glyph on a light panel
    EXPECT_GT(onDark.lightness(), 200);  // light glyph on a dark panel
    // Band colours keep their hue on both panels.
    const MenuBarStatusLabelModel low = labelOf(readyWith(5));
    for (const TrayTheme theme : {TrayTheme::light, TrayTheme::dark}) {
        const QColor red =
            MenuBarLimitGlyphImage::render(low, theme, kSize).pixelColor(cellCentre(8));
        EXPECT_GT(red.red(), 200) << rawName(theme);
        EXPECT_LT(red.green(), 80) << rawName(theme);
    }
}

TEST(MenuBarLimitGlyphImageTest, DimmedAsAWholeWhileRefreshing) {
    const QImage steady =
        MenuBarLimitGlyphImage::render(labelOf(readyWith(63)), TrayTheme::light, kSize);
    const QImage refreshing =
        MenuBarLimitGlyphImage::render(labelOf(readyWith(63), true), TrayTheme::light, kSize);
    for (const QPoint point : {cellCentre(8), cellBottomEdge(8), cellBottomEdge(0)}) {
        const QColor before = steady.pixelColor(point);
        const QColor after = refreshing.pixelColor(point);
        EXPECT_NEAR(after.alpha(), before.alpha() * 0.72, 1.5);
        EXPECT_NEAR(after.red(), before.red(), 2);
    }
}

TEST(MenuBarLimitGlyphImageTest, EveryTraySizeAtTheDevicePixelRatio) {
    const MenuBarStatusLabelModel label = labelOf(readyWith(63));
    const QImage sharp = MenuBarLimitGlyphImage::render(label, TrayTheme::dark, 22, 2);
    EXPECT_EQ(sharp.size(), QSize(44, 44));
    EXPECT_EQ(sharp.devicePixelRatio(), 2);
    EXPECT_EQ(sharp.pixelColor(cellCentre(8, 44)), TrayColors::glyph(Role::label, TrayTheme::dark));

    const QIcon icon = MenuBarLimitGlyphImage::icon(label, TrayTheme::light);
    const QList<QSize> sizes = icon.availableSizes();
    for (int size : {16, 22, 24, 32, 48, 64}) {
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    }
    // The tooltip, the one text a tray host takes from the item.
    EXPECT_EQ(MenuBarLimitGlyphImage::accessibleText(label).toStdString(),
              "Codex: 63% of the week left");
    EXPECT_EQ(MenuBarLimitGlyphImage::accessibleText(labelOf(MonitorState::loading(), true))
                  .toStdString(),
              "Codex: checking the limits");
}

TEST(MenuBarLimitGlyphImageTest, TheIconHandsOutItsOwnPixmaps) {
    const MenuBarStatusLabelModel label = labelOf(readyWith(63));
    const QIcon icon = MenuBarLimitGlyphImage::icon(label, TrayTheme::dark);
    ASSERT_FALSE(icon.isNull());
    // A stored size comes back as the stored pixmap itself, not a copy made (and cached) per ask.
    EXPECT_EQ(icon.pixmap(QSize(22, 22)).cacheKey(), icon.pixmap(QSize(22, 22)).cacheKey());
    struct Row {
        QSize asked;
        QSize given;
    };
    const Row rows[] = {
        {{22, 22}, {22, 22}},   {{20, 20}, {20, 20}},  // the 22 px glyph scaled down
        {{40, 30}, {30, 30}},                          // square, within the size asked for
        {{100, 100}, {64, 64}},                        // the largest, never enlarged
        {{0, 0}, {0, 0}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(icon.pixmap(row.asked).size(), row.given) << row.asked.width();
        EXPECT_EQ(icon.actualSize(row.asked), row.given) << row.asked.width();
    }
    EXPECT_EQ(QIcon(icon).pixmap(QSize(22, 22)).cacheKey(), icon.pixmap(QSize(22, 22)).cacheKey());

    // Painted on a sharp panel, it draws the pixmap of the device's size.
    QImage panel(44, 44, QImage::Format_ARGB32_Premultiplied);
    panel.setDevicePixelRatio(2);
    panel.fill(Qt::transparent);
    QPainter painter(&panel);
    icon.paint(&painter, QRect(0, 0, 22, 22));
    painter.end();
    const QImage sharp = MenuBarLimitGlyphImage::render(label, TrayTheme::dark, 22, 2);
    EXPECT_EQ(panel.pixelColor(cellCentre(8, 44)), sharp.pixelColor(cellCentre(8, 44)));
    EXPECT_EQ(panel.pixelColor(cellCentre(0, 44)), sharp.pixelColor(cellCentre(0, 44)));
}

TEST(MenuBarLimitGlyphImageTest, TheIconCacheDrawsEachGlyphOnce) {
    // Readings that draw the same glyph share one icon, so the pixmaps a tray host caches for it
    // are not made again for every poll.
    MenuBarLimitGlyphImage::IconCache icons;
    const MenuBarStatusLabelModel at63 = labelOf(readyWith(63));
    const MenuBarStatusLabelModel at64 = labelOf(readyWith(64));
    ASSERT_EQ(at63.presentation.filledCells, at64.presentation.filledCells);
    ASSERT_NE(at63, at64);  // the spoken value differs
    const qint64 first = icons.icon(at63, TrayTheme::dark).cacheKey();
    EXPECT_EQ(icons.icon(at64, TrayTheme::dark).cacheKey(), first);

    auto marked = at63;
    marked.presentation.state = GlyphState::blocked;
    const qint64 others[] = {
        icons.icon(labelOf(readyWith(10)), TrayTheme::dark).cacheKey(),
        icons.icon(marked, TrayTheme::dark).cacheKey(),
        icons.icon(labelOf(readyWith(63), true), TrayTheme::dark).cacheKey(),
        icons.icon(at63, TrayTheme::light).cacheKey(),
        icons.icon(at63, TrayTheme::dark, 2).cacheKey(),
        icons.icon(at63, glyphStyle({})).cacheKey(),  // on a tile
    };
    for (const qint64 other : others) {
        EXPECT_NE(other, first);
    }
    EXPECT_EQ(icons.size(), 7u);
    // The pixels are those of a freshly drawn icon.
    EXPECT_EQ(icons.icon(at63, TrayTheme::dark).pixmap(22).toImage(),
              MenuBarLimitGlyphImage::icon(at63, TrayTheme::dark).pixmap(22).toImage());
}

// Like readyWith, but with a used-up short window next to the weekly figures. The weekly
// percentage stays free, so the mark can be tested over full, partly filled and nearly empty
// glyphs. The 300 is in minutes, matching the five hours named in the accessible text.
MonitorState limitedWith(double percent) {
    RateLimitSnapshot snapshot;
    snapshot.remainingPercent = percent;
    snapshot.usedPercent = 100 - percent;
    snapshot.shortWindow = RateLimitShortWindow{100, 0, 300, instantFromSeconds(3600)};
    return MonitorState::ready(snapshot);
}

TEST(MenuBarLimitGlyphImageTest, AUsedUpShortWindowCarriesAMarkSeenAt22Pixels) {
    const int size = 22;
    const auto markPixel = [&](double dx, double dy) {
        return pixelAt(Glyph::limitMarkCentre.x + dx, Glyph::limitMarkCentre.y + dy, size);
    };
    for (const GlyphStyle& style : {GlyphStyle::forTheme(TrayTheme::light),
                                    GlyphStyle::forTheme(TrayTheme::dark), glyphStyle({})}) {
        for (const double percent : {100.0, 63.0, 5.0}) {
            SCOPED_TRACE(std::string(rawName(style.variant)) + (style.tile ? " tile " : " ") +
                         std::to_string(percent));
            const QImage plain =
                MenuBarLimitGlyphImage::render(labelOf(readyWith(percent)), style, size);
            const QImage limited =
                MenuBarLimitGlyphImage::render(labelOf(limitedWith(percent)), style, size);
            // Red disc, with the bar across it cut out.
            EXPECT_TRUE(sameRgb(limited.pixelColor(markPixel(0, 2.2)),
                                TrayColors::glyph(Glyph::markColor(Glyph::Mark::noEntry), style)));
            EXPECT_EQ(limited.pixelColor(markPixel(0, 2.2)).alpha(), 255);
            // Cut out to the panel, or to the tile.
            if (style.tile) {
                EXPECT_EQ(limited.pixelColor(markPixel(0, 0)),
                          TrayColors::color(GlyphColors::tile(style)));
            } else {
                EXPECT_EQ(limited.pixelColor(markPixel(0, 0)).alpha(), 0);
            }
            // The cells away from the mark are as they were.
            EXPECT_EQ(limited.pixelColor(cellCentre(8, size)),
                      plain.pixelColor(cellCentre(8, size)));
            int changed = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const QColor a = plain.pixelColor(x, y);
                    const QColor b = limited.pixelColor(x, y);
                    changed += std::abs(a.alpha() - b.alpha()) > 96 ||
                               std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                                       std::abs(a.blue() - b.blue()) >
                                   120;
                }
            }
            // The disc alone is about 60 of the 484 pixels; with its clear ring, more change.
            EXPECT_GE(changed, 45);
        }
    }
    const MenuBarStatusLabelModel label = labelOf(limitedWith(63));
    EXPECT_EQ(MenuBarLimitGlyphImage::accessibleText(label).toStdString().substr(0, 29),
              "5-hour limit reached, resets ");
    EXPECT_NE(MenuBarLimitGlyphImage::accessibleText(label).toStdString().find(
                  "\nCodex: 63% of the week left"),
              std::string::npos);
}

QImage onPanel(const QImage& glyph, Rgb panel) {
    QImage result(glyph.size(), QImage::Format_RGB32);
    result.fill(TrayColors::color(panel));
    QPainter(&result).drawImage(0, 0, glyph);
    return result;
}

// The share of a filled cell's pixels (the cell with its outline and a little around it, as an
// eye takes it in) that contrast with the reference (the panel, or the tile the glyph is drawn
// on) by 3:1 or more, for a glyph drawn over a panel colour.
double legibleShare(const QImage& glyph, Rgb panel, int index, std::optional<Rgb> reference = {}) {
    const QImage onPanel = tallyglass::onPanel(glyph, panel);
    const Rgb against = reference.value_or(panel);
    const double scale = glyph.width() / Glyph::canvasSize;
    const double reach = (Glyph::lineWidth / 2 + 0.7) * scale;
    const auto outline = Glyph::cellOutline(index);
    auto distanceToCell = [&](double px, double py) {
        // Point in the parallelogram, else the distance to its nearest edge (pixel space).
        double nearest = 1e9;
        bool inside = true;
        for (std::size_t e = 0; e < outline.size(); ++e) {
            const auto a = outline[e];
            const auto b = outline[(e + 1) % outline.size()];
            const double ax = a.x * scale, ay = (Glyph::canvasSize - a.y) * scale;
            const double bx = b.x * scale, by = (Glyph::canvasSize - b.y) * scale;
            const double dx = bx - ax, dy = by - ay;
            if (dx * (py - ay) - dy * (px - ax) > 0) {
                inside = false;
            }
            const double t =
                std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
            nearest = std::min(nearest, std::hypot(px - ax - t * dx, py - ay - t * dy));
        }
        return inside ? 0.0 : nearest;
    };
    int all = 0;
    int legible = 0;
    for (int y = 0; y < onPanel.height(); ++y) {
        for (int x = 0; x < onPanel.width(); ++x) {
            if (distanceToCell(x + 0.5, y + 0.5) > reach) {
                continue;
            }
            const QColor pixel = onPanel.pixelColor(x, y);
            ++all;
            const Rgb rgb{static_cast<std::uint8_t>(pixel.red()),
                          static_cast<std::uint8_t>(pixel.green()),
                          static_cast<std::uint8_t>(pixel.blue())};
            legible += contrastRatio(rgb, against) >= 3.0 ? 1 : 0;
        }
    }
    return all ? static_cast<double>(legible) / all : 0;
}

// What the glyph's parts must contrast with: the panel, or the tile they are drawn on and, where
// the tile hardly stands out from the panel (a dark tile on a dark panel), the panel as well.
std::vector<Rgb> backdrops(const GlyphStyle& style, Rgb panel) {
    if (!style.tile) {
        return {panel};
    }
    const Rgb tile = GlyphColors::tile(style);
    if (contrastRatio(tile, panel) >= 3.0) {
        return {tile};
    }
    return {tile, panel};
}

TEST(MenuBarLimitGlyphImageTest, FilledCellsReadOnDarkAndLightPanelsAtTraySizes) {
    const Rgb dark{0x2b, 0x2b, 0x2b};
    const Rgb light{0xee, 0xee, 0xee};
    const GlyphStyle tile = glyphStyle({});
    const GlyphStyle forDark = glyphStyle({std::nullopt, std::nullopt, dark, std::nullopt});
    const GlyphStyle forLight = glyphStyle({std::nullopt, std::nullopt, light, std::nullopt});
    struct Case {
        const char* name;
        GlyphStyle style;
        Rgb panel;
    };
    const std::vector<Case> cases = {
        {"tile on dark", tile, dark},
        {"tile on light", tile, light},
        {"dark panel", forDark, dark},
        {"light panel", forLight, light},
    };
    for (const auto& c : cases) {
        for (const double percent : {100.0, 63.0, 20.0, 5.0}) {
            const MenuBarStatusLabelModel label = labelOf(readyWith(percent));
            for (const int size : {22, 24}) {
                const QImage glyph = MenuBarLimitGlyphImage::render(label, c.style, size);
                for (int i = 9 - static_cast<int>(label.presentation.filledCells); i < 9; ++i) {
                    for (const Rgb against : backdrops(c.style, c.panel)) {
                        EXPECT_GE(legibleShare(glyph, c.panel, i, against), 0.3)
                            << c.name << " " << percent << "% " << size << " px cell " << i;
                    }
                }
            }
        }
    }
    // What the panel's own pixels replace: a light panel's glyph on a dark panel does not read.
    const QImage wrong = MenuBarLimitGlyphImage::render(labelOf(readyWith(100)), forLight, 22);
    EXPECT_LT(legibleShare(wrong, dark, 8), 0.1);
}

Rgb rgbAt(const QImage& image, int x, int y) {
    const QColor pixel = image.pixelColor(x, y);
    return {static_cast<std::uint8_t>(pixel.red()), static_cast<std::uint8_t>(pixel.green()),
            static_cast<std::uint8_t>(pixel.blue())};
}

// How far a canvas point lies outside the mark's shape (0 inside).
double outsideTheMark(Glyph::Mark mark, double x, double y) {
    if (mark != Glyph::Mark::warning) {
        return std::max(0.0,
                        std::hypot(x - Glyph::limitMarkCentre.x, y - Glyph::limitMarkCentre.y) -
                            Glyph::limitMarkRadius);
    }
    const auto corners = Glyph::warningTriangle();
    double outside = 0;
    for (std::size_t e = 0; e < corners.size(); ++e) {
        const auto a = corners[e];
        const auto b = corners[(e + 1) % corners.size()];
        // Counter-clockwise corners: outside lies to the right of an edge.
        const double right =
            -((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x)) / std::hypot(b.x - a.x, b.y - a.y);
        outside = std::max(outside, right);
    }
    return outside;
}

// How well an empty cell's outline shows: along each edge (away from the corners), the best
// contrast with the panel among the pixels within a pixel and a half of the line's centre (the
// line and its halo), and the least of those. At 3:1 the eye finds the line all round the cell.
// Points in the mark's clear ring are left out.
double outlineContrast(const QImage& image, Rgb against, int index, Glyph::Mark mark) {
    const double scale = image.width() / Glyph::canvasSize;
    const auto outline = Glyph::cellOutline(index);
    double least = 1e9;
    for (std::size_t e = 0; e < outline.size(); ++e) {
        const auto a = outline[e];
        const auto b = outline[(e + 1) % outline.size()];
        for (const double t : {0.2, 0.35, 0.5, 0.65, 0.8}) {
            const double px = (a.x + t * (b.x - a.x)) * scale;
            const double py = (Glyph::canvasSize - (a.y + t * (b.y - a.y))) * scale;
            if (mark != Glyph::Mark::none &&
                outsideTheMark(mark, a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)) <
                    Glyph::limitMarkGap + Glyph::usedUpLineWidth) {
                continue;
            }
            double best = 1;
            for (int y = static_cast<int>(py) - 2; y <= static_cast<int>(py) + 2; ++y) {
                for (int x = static_cast<int>(px) - 2; x <= static_cast<int>(px) + 2; ++x) {
                    if (std::hypot(x + 0.5 - px, y + 0.5 - py) <= 1.5) {
                        best = std::max(best, contrastRatio(rgbAt(image, x, y), against));
                    }
                }
            }
            least = std::min(least, best);
        }
    }
    return least;
}

// The share of the mark's pixels that contrast with the reference by 3:1 or more.
double markLegibleShare(const QImage& image, Rgb against, Glyph::Mark mark) {
    const double scale = image.width() / Glyph::canvasSize;
    int all = 0;
    int legible = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const double cx = (x + 0.5) / scale;
            const double cy = Glyph::canvasSize - (y + 0.5) / scale;
            if (outsideTheMark(mark, cx, cy) > 0) {
                continue;
            }
            ++all;
            legible += contrastRatio(rgbAt(image, x, y), against) >= 3.0 ? 1 : 0;
        }
    }
    return all ? static_cast<double>(legible) / all : 0;
}

// The panels met: tint2's dark and light ones (the glyph drawn for them once their pixels are
// read), and Waybar's default style, whose tray module is blue and tells the program nothing
// (or only the desktop's colour scheme); the dark tile on panels of either shade.
struct PanelCase {
    const char* name;
    Rgb panel;
    GlyphStyle style;
};

std::vector<PanelCase> panelsMet() {
    const Rgb dark{0x2b, 0x2b, 0x2b};
    const Rgb light{0xee, 0xee, 0xee};
    const Rgb waybar{0x29, 0x80, 0xb9};
    return {{"dark", dark, glyphStyle({std::nullopt, std::nullopt, dark, std::nullopt})},
            {"light", light, glyphStyle({std::nullopt, std::nullopt, light, std::nullopt})},
            {"tile on dark", dark, glyphStyle({})},
            {"tile on light", light, glyphStyle({})},
            {"waybar", waybar, glyphStyle({})},
            {"waybar, dark scheme", waybar,
             glyphStyle({std::nullopt, std::nullopt, std::nullopt, TrayTheme::dark})},
            {"waybar, light scheme", waybar,
             glyphStyle({std::nullopt, std::nullopt, std::nullopt, TrayTheme::light})},
            {"waybar read as pixels", waybar,
             glyphStyle({std::nullopt, std::nullopt, waybar, std::nullopt})}};
}

struct StateCase {
    const char* name;
    MenuBarStatusLabelModel label;
};

// Each state the glyph marks, with a lone red cell and a passed reset beside them.
std::vector<StateCase> statesMet() {
    RateLimitSnapshot blocked = *readyWith(63).snapshot();
    blocked.shortWindow = RateLimitShortWindow{100, 0, 300, instantFromSeconds(3600)};
    MonitorView stale;
    stale.state = readyWith(5);
    stale.lastError = "Codex's usage service did not answer.";
    stale.failingSince = instantFromSeconds(30);
    return {
        {"checking", labelOf(MonitorState::loading(), true)},
        {"used up", labelOf(readyWith(0))},
        {"blocked", labelOf(MonitorState::ready(blocked))},
        {"failed", labelOf(MonitorState::failed("boom"))},
        {"stale", MenuBarStatusLabelModel(stale, instantFromSeconds(60))},
        {"one cell", labelOf(readyWith(5))},
    };
}

TEST(MenuBarLimitGlyphImageTest, EveryStateKeepsAShapeAt3To1OnThePanelsMet) {
    for (const auto& panel : panelsMet()) {
        for (const auto& state : statesMet()) {
            const auto& presentation = state.label.presentation;
            const auto mark = Glyph::mark(presentation.state);
            const bool marked = mark != Glyph::Mark::none;
            for (const int size : {22, 24}) {
                const QImage glyph = MenuBarLimitGlyphImage::render(state.label, panel.style, size);
                const QImage image = onPanel(glyph, panel.panel);
                for (const Rgb against : backdrops(panel.style, panel.panel)) {
                    SCOPED_TRACE(std::string(panel.name) + " " + state.name + " " +
                                 std::to_string(size) + " px, against " +
                                 TrayColors::color(against).name().toStdString());
                    for (int i = 0; i < 9 - presentation.filledCells; ++i) {
                        if (!(marked && i == 0)) {
                            EXPECT_GE(outlineContrast(image, against, i, mark), 3.0)
                                << "cell " << i;
                        }
                    }
                    if (marked) {
                        EXPECT_GE(markLegibleShare(image, against, mark), 0.3);
                    }
                    if (presentation.filledCells > 0) {
                        EXPECT_GE(legibleShare(glyph, panel.panel, 8, against), 0.3);
                    }
                }
                // Where the glyph has a tile, its edge stands out from the panel, or the cells
                // on it do (checked against the panel above).
                if (panel.style.tile && backdrops(panel.style, panel.panel).size() == 1) {
                    EXPECT_EQ(rgbAt(image, size / 2, size - 1), GlyphColors::tile(panel.style))
                        << panel.name << " " << state.name << " " << size;
                    EXPECT_GE(contrastRatio(GlyphColors::tile(panel.style), panel.panel), 3.0);
                }
            }
        }
    }
}

// The states that say Codex cannot be used as it seems each look their own at 22 px: a good
// share of the pixels differs between any two of them, on each panel.
TEST(MenuBarLimitGlyphImageTest, UsedUpBlockedFailedAndStaleAreToldApartAt22Pixels) {
    const auto states = statesMet();
    const std::vector<std::string> names = {"used up", "blocked", "failed", "stale"};
    auto find = [&](const std::string& name) {
        return std::ranges::find_if(states, [&](const StateCase& c) { return c.name == name; })
            ->label;
    };
    for (const auto& panel : panelsMet()) {
        for (std::size_t a = 0; a < names.size(); ++a) {
            for (std::size_t b = a + 1; b < names.size(); ++b) {
                const QImage first = onPanel(
                    MenuBarLimitGlyphImage::render(find(names[a]), panel.style, 22), panel.panel);
                const QImage second = onPanel(
                    MenuBarLimitGlyphImage::render(find(names[b]), panel.style, 22), panel.panel);
                int differing = 0;
                for (int y = 0; y < 22; ++y) {
                    for (int x = 0; x < 22; ++x) {
                        const QColor p = first.pixelColor(x, y);
                        const QColor q = second.pixelColor(x, y);
                        differing += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
                                         std::abs(p.blue() - q.blue()) >
                                     120;
                    }
                }
                // About the size of a filled cell (some 20 pixels) at least.
                EXPECT_GE(differing, 20) << panel.name << ": " << names[a] << ", " << names[b];
            }
        }
    }
}

TEST(MenuBarLimitGlyphImageTest, OnATileEveryCellSitsOnTheTilesColour) {
    // Checking: nothing filled, each cell outlined in light on the dark tile, inside and out.
    const GlyphStyle style = glyphStyle({});
    const QColor tile = TrayColors::color(GlyphColors::tile(style));
    const QImage checking =
        MenuBarLimitGlyphImage::render(labelOf(MonitorState::idle()), style, kSize);
    const QImage plain =
        MenuBarLimitGlyphImage::render(labelOf(MonitorState::idle()), TrayTheme::dark, kSize);
    for (int i = 0; i < Glyph::cellCount; ++i) {
        const auto origin = Glyph::cellOrigin(i);
        // Just below the cell's bottom edge, outside its outline.
        const QPoint below =
            pixelAt(origin.x + Glyph::cellWidth / 2, origin.y - Glyph::emptyLineWidth / 2 - 0.4);
        EXPECT_EQ(checking.pixelColor(below), tile) << i;
        EXPECT_EQ(checking.pixelColor(cellCentre(i)), tile) << i;
        EXPECT_TRUE(
            sameRgb(checking.pixelColor(cellBottomEdge(i)), TrayColors::glyph(Role::label, style)))
            << i;
        EXPECT_LT(plain.pixelColor(below).alpha(), 10) << i;
    }
    // The tile covers the canvas but its rounded corners.
    EXPECT_EQ(checking.pixelColor(kSize / 2, 0), tile);
    EXPECT_EQ(checking.pixelColor(0, 0).alpha(), 0);
    // Filled cells take the light label colour.
    const QImage full = MenuBarLimitGlyphImage::render(labelOf(readyWith(100)), style, kSize);
    EXPECT_EQ(full.pixelColor(cellCentre(4)), TrayColors::glyph(Role::label, style));
}

// Ring pixels on the arc's centre line, by the angle clockwise from 12 o'clock.
class LimitRingPixels {
public:
    explicit LimitRingPixels(std::optional<double> percent)
        : image_(72, 72, QImage::Format_ARGB32_Premultiplied) {
        // A new QImage holds uninitialised memory, so it has to be cleared before a translucent
        // track is painted onto it.
        image_.fill(Qt::transparent);
        QPainter painter(&image_);
        paintLimitRing(painter, QRectF(0, 0, 72, 72), percent, 8, arc, track);
    }

    QColor at(double degreesFromTwelve) const {
        const double radians = degreesFromTwelve * std::numbers::pi / 180;
        // The line is 8 wide inside a 72 pixel square, so its centre runs at radius (72 - 8) / 2 =
        // 32 around the point 36, 36. Sine for x and minus cosine for y make 0 the top and turn
        // clockwise: 90 degrees gives pixel 68, 36. Negative angles lie left of the top.
        const double x = 36 + 32 * std::sin(radians);
        const double y = 36 - 32 * std::cos(radians);
        return image_.pixelColor(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
    }
    bool onArc(double degrees) const { return at(degrees).alpha() > 200; }
    bool onTrackOnly(double degrees) const {
        const QColor colour = at(degrees);
        // The range brackets the track's alpha of 40. A pixel half covered by the arc can fail
        // both this test and onArc, so samples keep a few degrees away from the arc's ends.
        return colour.alpha() > 20 && colour.alpha() < 60;
    }

    static inline const QColor arc{0x28, 0xb4, 0x4c};
    static inline const QColor track{0, 0, 0, 40};

private:
    QImage image_;
};

TEST(LimitRingPainterTest, ArcCoversTheRemainingFractionFromTwelveClockwise) {
    const LimitRingPixels half(50.0);
    for (double degrees : {3.0, 45.0, 90.0, 135.0, 176.0}) {
        EXPECT_TRUE(half.onArc(degrees)) << degrees;
    }
    // Neither cap sticks out: left of 12 o'clock and past 6 o'clock only the track shows.
    for (double degrees : {-4.0, 184.0, 270.0, 350.0}) {
        EXPECT_TRUE(half.onTrackOnly(degrees)) << degrees;
    }
    // The gradient keeps the band's hue.
    EXPECT_GT(half.at(90).green(), half.at(90).red() * 2);

    const LimitRingPixels short_(2.0);  // flat caps, 7.2 degrees
    EXPECT_TRUE(short_.onArc(3.6));
    EXPECT_TRUE(short_.onTrackOnly(-3));
    EXPECT_TRUE(short_.onTrackOnly(11));

    const LimitRingPixels full(100.0);
    // Starts at 0 on purpose, so a gap where the full arc's ends meet would be noticed.
    for (double degrees = 0; degrees < 360; degrees += 30) {
        EXPECT_TRUE(full.onArc(degrees)) << degrees;
    }
    // An unknown percentage and a known 0 look the same on the ring: the track alone, with no dot
    // at the top.
    for (const std::optional<double> nothing : {std::optional<double>(), std::optional(0.0)}) {
        const LimitRingPixels empty(nothing);
        for (double degrees = 0; degrees < 360; degrees += 45) {
            EXPECT_TRUE(empty.onTrackOnly(degrees)) << degrees;
        }
    }
}

// A QWidget needs an existing QApplication, unlike the ring tests above, which paint into a plain
// image.
TEST(LimitRingPainterTest, WidgetCarriesItsAccessibility) {
    LimitRingWidget ring;
    EXPECT_EQ(ring.objectName(), "weeklyRemainingRing");
    EXPECT_EQ(ring.accessibleName(), "Weekly remaining ring");
    EXPECT_EQ(ring.accessibleDescription(), "Unknown");
    EXPECT_EQ(ring.size(), QSize(72, 72));
    ring.setPercent(62.5);
    // The half is rounded up, from 62.5 to 63. Before a percentage is set the description is a
    // word, so an unknown value is not announced as 0%.
    EXPECT_EQ(ring.accessibleDescription(), "63%");
}

}  // namespace
}  // namespace tallyglass
