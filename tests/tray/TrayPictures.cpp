// Renders the popover in its states and a sheet of every glyph to PNG files, for the README:
//   tallyglass_tray_pictures <folder>
// Runs on the offscreen platform at twice the pixel density, in the test scenes' time and locale.
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QStyleFactory>

#include "PopoverScenes.h"
#include "text/Catalogue.h"
#include "tray/MenuBarLimitGlyphImage.h"
#include "tray/StatusPopoverWindow.h"

namespace {

using namespace tallyglass;

// The suffix of the name picks the format, so ".png" gives PNG. The path goes to stdout only once
// the file is written, and the false after a failure stops the chain of saves in main.
bool save(const QImage& image, const QDir& folder, const QString& name) {
    const QString path = folder.filePath(name);
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// A dark desktop palette, as a dark Qt theme gives.
QPalette darkPalette() {
    QPalette palette;
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor text(0xf2, 0xf2, 0xf5);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    palette.setColor(QPalette::ButtonText, text);
    // Setting a colour without naming a group sets it for every group, the disabled one included.
    // These two lines must therefore come after the plain ButtonText and WindowText lines, which
    // would otherwise overwrite the grey.
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x85));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x85));
    return palette;
}

QImage popoverPicture(const std::string& sceneName, bool dark = false) {
    const auto scene = testing::popoverScene(sceneName);
    StatusPopoverWindow popover(QStringLiteral("https://tallyglass.invalid/project"));
    if (dark) {
        popover.setPalette(darkPalette());
    }
    popover.setAvailableSize({1280, 800});
    popover.setClock([now = scene.now] { return now; });
    popover.setViews(scene.monitor, scene.updater);
    popover.showAt({0, 0});
    if (scene.showAllLimits) {
        if (auto* more =
                popover.findChild<QAbstractButton*>(QStringLiteral("moreLimitsValueButton"))) {
            more->click();
        }
    }
    QApplication::processEvents();
    return popover.grab().toImage();
}

struct GlyphColumn {
    QString caption;
    MonitorView view;
};

MonitorView viewOf(MonitorState state, bool refreshing = false) {
    MonitorView view;
    view.state = std::move(state);
    view.isRefreshing = refreshing;
    return view;
}

RateLimitSnapshot snapshotWith(double percent) {
    RateLimitSnapshot snapshot;
    snapshot.remainingPercent = percent;
    snapshot.usedPercent = 100 - percent;
    snapshot.checkedAt = instantFromSeconds(30);
    return snapshot;
}

MonitorState readyWith(double percent) {
    return MonitorState::ready(snapshotWith(percent));
}

// A reading on display whose refreshes have failed since, for the peer's reason.
MonitorView failingSince(MonitorState state, const std::string& peerText) {
    MonitorView view = viewOf(std::move(state));
    view.lastErrorDetail = peerText;
    view.lastError = actionableReadFailure(peerText).value().text;
    view.failingSince = instantFromSeconds(45);
    return view;
}

// The moment every glyph is drawn at: after the readings, before their resets.
constexpr Instant kGlyphNow = instantFromSeconds(60);

// Every state, band and slot count on a light and a dark panel and on Waybar's blue, at 16, 22
// and 32 px.
QImage glyphSheet(qreal ratio) {
    std::vector<GlyphColumn> columns = {{"checking", viewOf(MonitorState::idle())},
                                        {"failed", viewOf(MonitorState::failed(""))}};
    columns.push_back(
        {"signed out",
         failingSince(readyWith(63), "codex account authentication required to read rate limits")});
    for (int count = 0; count <= 9; ++count) {
        // The middle of each slot's range; 0 is the week used up.
        columns.push_back({count == 0 ? QStringLiteral("used up") : QString::number(count),
                           viewOf(readyWith(count == 0 ? 0 : (count - 0.5) * 100.0 / 9))});
    }
    columns.push_back({"refreshing", viewOf(readyWith(63), true)});
    // The same weekly figure with the five hours used up.
    RateLimitSnapshot limited = snapshotWith(63);
    limited.shortWindow = RateLimitShortWindow{100, 0, 300, instantFromSeconds(3600)};
    columns.push_back({"5h limit", viewOf(MonitorState::ready(limited))});
    limited.remainingPercent = 100;
    columns.push_back({"5h, 100%", viewOf(MonitorState::ready(limited))});
    RateLimitSnapshot credits = snapshotWith(63);
    credits.rateLimitReachedType = "workspace_member_credits_depleted";
    columns.push_back({"no credits", viewOf(MonitorState::ready(credits))});
    const std::string unavailable =
        "failed to fetch codex rate limits: GET https://x.invalid/u failed: 503 Service "
        "Unavailable; content-type=text/plain";
    columns.push_back({"stale", failingSince(readyWith(63), unavailable)});
    columns.push_back({"stale 1", failingSince(readyWith(5), unavailable)});
    // Used up, its week since reset: full until the next reading.
    RateLimitSnapshot reset = snapshotWith(0);
    reset.resetsAt = instantFromSeconds(30);
    columns.push_back({"week reset", viewOf(MonitorState::ready(reset))});

    const int cell = 60;
    const int labelHeight = 18;
    const int sizes[] = {16, 22, 32};
    const int panelHeight = 40;
    const int width = cell * static_cast<int>(columns.size());
    const int height = labelHeight + 5 * panelHeight * static_cast<int>(std::size(sizes));
    QImage sheet(static_cast<int>(width * ratio), static_cast<int>(height * ratio),
                 QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(ratio);
    sheet.fill(QColor(0xff, 0xff, 0xff));
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(11);
    painter.setFont(font);
    painter.setPen(QColor(0x55, 0x55, 0x55));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        painter.drawText(QRect(static_cast<int>(i) * cell, 0, cell, labelHeight), Qt::AlignCenter,
                         columns[i].caption);
    }
    // Each panel with the style the program picks for it once it knows the panel, then both and
    // Waybar's blue tray module with the dark tile it draws on while it knows nothing.
    struct Panel {
        QColor colour;
        GlyphStyle style;
    };
    const GlyphStyle tile = glyphStyle({});
    const std::vector<Panel> panels = {
        {QColor(0xee, 0xee, 0xee), GlyphStyle::forTheme(TrayTheme::light)},
        {QColor(0x2b, 0x2b, 0x2b), GlyphStyle::forTheme(TrayTheme::dark)},
        {QColor(0xee, 0xee, 0xee), tile},
        {QColor(0x2b, 0x2b, 0x2b), tile},
        {QColor(0x29, 0x80, 0xb9), tile}};
    int y = labelHeight;
    for (const Panel& panel : panels) {
        for (const int size : sizes) {
            painter.fillRect(QRect(0, y, width, panelHeight), panel.colour);
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const MenuBarStatusLabelModel label(columns[i].view, kGlyphNow);
                const QImage glyph =
                    MenuBarLimitGlyphImage::render(label, panel.style, size, ratio);
                painter.drawImage(QPointF(static_cast<int>(i) * cell + (cell - size) / 2.0,
                                          y + (panelHeight - size) / 2.0),
                                  glyph);
            }
            y += panelHeight;
        }
    }
    return sheet;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tallyglass_tray_pictures <folder>\n");
        return 2;
    }
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Debian's default desktop font, the widest of the common ones: what most users see.
    const QFont dejaVu(QStringLiteral("DejaVu Sans"));
    if (QFontInfo(dejaVu).family() != QStringLiteral("DejaVu Sans")) {
        std::fprintf(stderr,
                     "DejaVu Sans is not installed (scripts/install-deps.sh installs it)\n");
        return 1;
    }
    QApplication::setFont(dejaVu);
    testing::setPopoverFormatting();
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    bool ok = save(popoverPicture("shortWindowAndPace"), folder, "popover-ready.png") &&
              save(popoverPicture("criticalExpiry"), folder, "popover-critical-expiry.png") &&
              save(popoverPicture("failed"), folder, "popover-failed.png") &&
              save(popoverPicture("everyLimit"), folder, "popover-limits.png") &&
              save(popoverPicture("staleSignedOut"), folder, "popover-stale.png") &&
              save(popoverPicture("warningExpiry", true), folder, "popover-dark.png") &&
              save(popoverPicture("shortWindowAndPace", true), folder, "popover-week-dark.png") &&
              save(popoverPicture("shortLimitReached"), folder, "popover-short-limit.png") &&
              save(popoverPicture("fiveHourOnly"), folder, "popover-five-hours.png") &&
              save(popoverPicture("fiveHourOnly", true), folder, "popover-five-hours-dark.png") &&
              save(popoverPicture("blockedWeekly"), folder, "popover-blocked.png") &&
              save(popoverPicture("blockedWeekly", true), folder, "popover-blocked-dark.png") &&
              save(popoverPicture("reachedType", true), folder, "popover-reached-type-dark.png") &&
              save(popoverPicture("limitsReached"), folder, "popover-limits-reached.png") &&
              save(glyphSheet(2), folder, "glyph-sheet.png");
    // The same popover in German, whose words are the longest of the translations, from the
    // build tree's catalogues unless TALLYGLASS_LOCALEDIR names others.
    setenv("TALLYGLASS_LOCALEDIR", TALLYGLASS_BUILD_LOCALEDIR, 0);
    if (std::setlocale(LC_MESSAGES, "de_DE.UTF-8") == nullptr) {
        std::fprintf(stderr, "the de_DE.UTF-8 locale is not generated (scripts/install-deps.sh)\n");
        return 1;
    }
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    Catalogue::initialise();
    testing::setPopoverFormatting();
    ok = ok && save(popoverPicture("shortWindowAndPace"), folder, "popover-ready-de.png");
    return ok ? 0 : 1;
}
