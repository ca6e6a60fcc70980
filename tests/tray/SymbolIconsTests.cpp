// The popover's symbols do not depend on the desktop's icon theme: a theme whose icons of those
// names are full-colour pictures (Breeze and Xfce's themes for several of them) changes nothing.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>

#include "tray/SymbolIcons.h"

namespace tallyglass {
namespace {

QImage tintedImage(std::string_view symbol) {
    return SymbolIcons::tinted(symbol, 19, QColor(0x1d, 0x1d, 0x1f), 2.0).toImage();
}

double opaqueShare(const QImage& image) {
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            opaque += image.pixelColor(x, y).alpha() > 128;
        }
    }
    return static_cast<double>(opaque) / (image.width() * image.height());
}

class SymbolIconsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SymbolIcons::installThemeFallback();
        savedTheme_ = QIcon::themeName();
        savedPaths_ = QIcon::themeSearchPaths();
    }
    void TearDown() override {
        QIcon::setThemeSearchPaths(savedPaths_);
        QIcon::setThemeName(savedTheme_);
    }

    // A theme that has every name as an opaque square, as a full-colour icon tints to.
    void useSquareTheme() {
        ASSERT_TRUE(themes_.isValid());
        QDir root(themes_.path());
        ASSERT_TRUE(root.mkpath(QStringLiteral("Squares/scalable/actions")));
        QFile index(root.filePath(QStringLiteral("Squares/index.theme")));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write(
            "[Icon Theme]\nName=Squares\nDirectories=scalable/actions\n\n"
            "[scalable/actions]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
        index.close();
        for (const auto symbol : SymbolIcons::symbols()) {
            QFile svg(root.filePath(QStringLiteral("Squares/scalable/actions/") +
                                    QString::fromLatin1(SymbolIcons::iconName(symbol).data()) +
                                    QStringLiteral(".svg")));
            ASSERT_TRUE(svg.open(QIODevice::WriteOnly));
            svg.write(
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
                "<rect width=\"16\" height=\"16\" fill=\"#3daee9\"/></svg>");
        }
        QIcon::setThemeSearchPaths(QStringList{themes_.path()} + savedPaths_);
        QIcon::setThemeName(QStringLiteral("Squares"));
    }

    QString savedTheme_;
    QStringList savedPaths_;
    QTemporaryDir themes_;
};

TEST_F(SymbolIconsTest, EverySymbolLooksTheSameUnderAThemeWithoutSymbolicVariants) {
    std::vector<QImage> before;
    for (const auto symbol : SymbolIcons::symbols()) {
        before.push_back(tintedImage(symbol));
        ASSERT_FALSE(before.back().isNull()) << symbol;
    }
    useSquareTheme();
    ASSERT_TRUE(QIcon::hasThemeIcon(QStringLiteral("document-save-symbolic")));
    std::size_t i = 0;
    for (const auto symbol : SymbolIcons::symbols()) {
        const QImage after = tintedImage(symbol);
        EXPECT_EQ(after, before[i++]) << symbol;
        EXPECT_LT(opaqueShare(after), 0.6) << symbol << " is a solid shape";
    }
}

TEST_F(SymbolIconsTest, TheUpdateButtonShowsADownloadArrow) {
    // Adwaita's arrow onto a line: a stem down the middle, the base line across the bottom, and
    // nothing in the top corners (a floppy disk fills them).
    const QImage arrow = tintedImage("arrow.down.to.line");
    ASSERT_FALSE(arrow.isNull());
    const int side = arrow.width();
    auto opaque = [&](double x, double y) {
        return arrow.pixelColor(static_cast<int>(x * (side - 1)), static_cast<int>(y * (side - 1)))
                   .alpha() > 128;
    };
    EXPECT_TRUE(opaque(0.5, 0.3));
    EXPECT_TRUE(opaque(0.5, 0.96));
    EXPECT_TRUE(opaque(0.15, 0.96));
    EXPECT_FALSE(opaque(0.1, 0.1));
    EXPECT_FALSE(opaque(0.9, 0.1));
    EXPECT_FALSE(opaque(0.15, 0.5));
}

TEST_F(SymbolIconsTest, UnknownSymbolsHaveNoFile) {
    EXPECT_TRUE(SymbolIcons::bundledFile("no.such.symbol").isEmpty());
    EXPECT_TRUE(SymbolIcons::icon("no.such.symbol").isNull());
    for (const auto symbol : SymbolIcons::symbols()) {
        EXPECT_TRUE(QFile::exists(SymbolIcons::bundledFile(symbol))) << symbol;
    }
}

}  // namespace
}  // namespace tallyglass
