// Checks that every symbol of the popover is drawn from its own bundled SVG (whatever the desktop's
// icon theme), and not missing. Renders every popover scene and finds a picture in each row's
// symbol. For the package test, which runs it with only the icon themes and Qt plugins of the
// packages the package depends on (the SVG icon engine among them):
//   TALLYGLASS_QT_PLUGINS=DIR XDG_DATA_DIRS=DIR tallyglass_symbol_check
// Prints one line per problem; exits 1 when there is one.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>

#include "PopoverScenes.h"
#include "tray/StatusPopoverWindow.h"
#include "tray/SymbolIcons.h"

namespace {

using namespace tallyglass;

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
        const QString file = SymbolIcons::bundledFile(symbol);
        if (!QFile::exists(file)) {
            problem(name + ": no bundled " + file.toStdString());
            continue;
        }
        const QImage fromFile = rendered(QIcon(file));
        if (opaquePixels(fromFile) == 0) {
            problem(name + ": " + file.toStdString() + " draws nothing (no SVG icon engine?)");
        } else if (rendered(SymbolIcons::icon(symbol)) != fromFile) {
            problem(name + ": another picture than " + file.toStdString());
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
