// Checks that every symbol of the popover comes from the icon theme as itself: drawn from its own
// SVG file, not from a cruder name the theme lookup fell back to, and not missing. Renders every
// popover scene and finds a picture in each row's symbol. For the package test, which runs it
// with only the icon themes and Qt plugins of the packages the package depends on:
//   TALLYGLASS_QT_PLUGINS=DIR XDG_DATA_DIRS=DIR tallyglass_symbol_check
// Prints one line per problem; exits 1 when there is one.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QLabel>
#include <QStandardPaths>

#include "PopoverScenes.h"
#include "tray/StatusPopoverWindow.h"
#include "tray/SymbolIcons.h"

namespace {

using namespace tallyglass;

// The theme's own SVG of an icon name, searched the way the theme lookup searches.
QString svgFile(const QString& iconName) {
    for (const QString& base : QIcon::themeSearchPaths()) {
        for (const QString& theme : {QIcon::themeName(), QIcon::fallbackThemeName()}) {
            QDirIterator files(QDir(base).filePath(theme), {iconName + QStringLiteral(".svg")},
                               QDir::Files, QDirIterator::Subdirectories);
            if (files.hasNext()) {
                return files.next();
            }
        }
    }
    return {};
}

QImage rendered(const QIcon& icon) {
    return icon.pixmap(QSize(19, 19), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
}

int opaquePixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += image.pixelColor(x, y).alpha() > 128;
        }
    }
    return count;
}

int problems = 0;

void problem(const std::string& text) {
    std::printf("%s\n", text.c_str());
    ++problems;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* plugins = std::getenv("TALLYGLASS_QT_PLUGINS")) {
        // Only these plugins, not the ones Qt was built to find beside itself.
        QCoreApplication::setLibraryPaths({QString::fromLocal8Bit(plugins)});
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SymbolIcons::installThemeFallback();

    for (const auto symbol : SymbolIcons::symbols()) {
        const std::string name(symbol);
        const QString iconName = QString::fromLatin1(SymbolIcons::iconName(symbol).data());
        const QString file = svgFile(iconName);
        if (file.isEmpty()) {
            problem(name + ": no " + iconName.toStdString() + ".svg in the icon themes");
            continue;
        }
        const QImage fromTheme = rendered(SymbolIcons::icon(symbol));
        const QImage fromFile = rendered(QIcon(file));
        if (opaquePixels(fromFile) == 0) {
            problem(name + ": " + file.toStdString() + " draws nothing (no SVG icon engine?)");
        } else if (fromTheme != fromFile) {
            problem(name + ": the theme gives another picture than " + file.toStdString());
        }
    }

    testing::setPopoverFormatting();
    for (const auto& scene : testing::popoverScenes()) {
        StatusPopoverWindow popover(QStringLiteral("https://tallyglass.invalid/project"));
        popover.setClock([now = scene.now] { return now; });
        popover.setViews(scene.monitor, scene.updater);
        popover.showAt({0, 0});
        QApplication::processEvents();
        for (const auto* label : popover.findChildren<QLabel*>()) {
            if (label->objectName().endsWith(QStringLiteral("Symbol")) &&
                (label->pixmap().isNull() || opaquePixels(label->pixmap().toImage()) == 0)) {
                problem(scene.name + ": " + label->objectName().toStdString() + " shows nothing");
            }
        }
    }
    if (problems == 0) {
        std::printf("every symbol found: %zu symbols, %zu scenes\n", SymbolIcons::symbols().size(),
                    testing::popoverScenes().size());
    }
    return problems == 0 ? 0 : 1;
}
