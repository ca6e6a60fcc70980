/*
 * Serves an icon from a fixed set of pixmaps, kept sorted by width and without null ones. Requests
 * for pixels go through bestFit() and then pixmap(), which shrinks a copy where needed; paint()
 * does the same and centres the result. Sizes are in device pixels throughout, and paint() alone
 * converts to and from logical ones.
 */
#include "tray/ImageIconEngine.h"

#include <algorithm>

#include <QPaintDevice>
#include <QPainter>

namespace tallyglass {

ImageIconEngine::ImageIconEngine(QVector<QPixmap> pixmaps) : pixmaps_(std::move(pixmaps)) {
    pixmaps_.removeIf([](const QPixmap& pixmap) { return pixmap.isNull(); });
    std::sort(pixmaps_.begin(), pixmaps_.end(),
              [](const QPixmap& a, const QPixmap& b) { return a.width() < b.width(); });
}

// With widths of 16, 24 and 32, a request for 23 finds 24 and one for 100 falls back to 32. The
// pointer leads into pixmaps_ and holds while that vector is unchanged.
const QPixmap* ImageIconEngine::bestFit(const QSize& size) const {
    if (pixmaps_.isEmpty()) {
        return nullptr;
    }
    const auto fits = std::find_if(pixmaps_.begin(), pixmaps_.end(), [&](const QPixmap& pixmap) {
        return pixmap.width() >= size.width() && pixmap.height() >= size.height();
    });
    return fits != pixmaps_.end() ? &*fits : &pixmaps_.back();
}

QPixmap ImageIconEngine::pixmap(const QSize& size, QIcon::Mode, QIcon::State) {
    const QPixmap* best = bestFit(size);
    if (best == nullptr || size.isEmpty()) {
        return {};
    }
    QPixmap result = *best;
    // Shrinks but does not enlarge: 64x64 asked for at 20x10 becomes 10x10, while 32x32 asked for
    // at 100x100 stays as it is.
    const QSize fitted = result.size().scaled(size, Qt::KeepAspectRatio);
    if (result.width() > size.width() || result.height() > size.height()) {
        result = result.scaled(fitted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    // Set on the copy, which detaches from the stored pixmap. At ratio 1 its size counts device
    // pixels, as paint() expects.
    result.setDevicePixelRatio(1);
    return result;
}

QPixmap ImageIconEngine::scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                                      qreal) {
    // QIcon asks with the size already in device pixels.
    return pixmap(size, mode, state);
}

void ImageIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
                            QIcon::State state) {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // At ratio 2 a 22x22 rect asks for 44x44 pixels, which are then laid out as 22x22 logical
    // ones.
    const QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
    if (drawn.isNull()) {
        return;
    }
    // Centred in rect at its own size in device-independent pixels, as Qt's icons draw.
    const QSizeF logical = QSizeF(drawn.size()) / ratio;
    const QRectF target(QPointF(rect.x() + (rect.width() - logical.width()) / 2,
                                rect.y() + (rect.height() - logical.height()) / 2),
                        logical);
    painter->drawPixmap(target, drawn, QRectF(drawn.rect()));
}

QSize ImageIconEngine::actualSize(const QSize& size, QIcon::Mode, QIcon::State) {
    const QPixmap* best = bestFit(size);
    if (best == nullptr) {
        return {};
    }
    // Must follow the shrinking rule of pixmap(), or the size reported would differ from the one
    // delivered.
    const QSize own = best->size();
    return own.width() > size.width() || own.height() > size.height()
               ? own.scaled(size, Qt::KeepAspectRatio)
               : own;
}

QList<QSize> ImageIconEngine::availableSizes(QIcon::Mode, QIcon::State) {
    QList<QSize> sizes;
    for (const QPixmap& pixmap : pixmaps_) {
        sizes.append(pixmap.size());
    }
    return sizes;
}

bool ImageIconEngine::isNull() {
    return pixmaps_.isEmpty();
}

QString ImageIconEngine::key() const {
    return QStringLiteral("ImageIconEngine");
}

QIconEngine* ImageIconEngine::clone() const {
    return new ImageIconEngine(pixmaps_);
}

}  // namespace tallyglass
