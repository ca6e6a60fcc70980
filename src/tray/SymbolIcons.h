#pragma once

#include <string_view>
#include <vector>

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace tallyglass::SymbolIcons {

// Every symbol name the table knows.
std::vector<std::string_view> symbols();
// The freedesktop icon name standing in for one of the popover's symbol names
// ("exclamationmark.triangle.fill" -> "dialog-warning-symbolic"); empty for an unknown symbol.
std::string_view iconName(std::string_view symbol);

// Makes the Adwaita theme the fallback of whatever theme the desktop uses, and adds the standard
// icon folders where the platform names none (the offscreen platform names none). Idempotent.
void installThemeFallback();

// The bundled SVG of the symbol (":/tallyglass/symbols/dialog-warning-symbolic.svg"); empty for
// an unknown symbol.
QString bundledFile(std::string_view symbol);
// The symbol's icon from its bundled SVG, the same under every desktop icon theme; a null icon
// for an unknown symbol.
QIcon icon(std::string_view symbol);

// The symbol at pixelSize logical pixels, painted in one colour (symbolic icons are masks), at
// the device pixel ratio. A null pixmap for an unknown symbol (or without Qt's SVG icon engine).
QPixmap tinted(std::string_view symbol, int pixelSize, const QColor& tint, qreal devicePixelRatio);

}  // namespace tallyglass::SymbolIcons
