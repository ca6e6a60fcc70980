#pragma once

#include <QIconEngine>
#include <QPixmap>
#include <QVector>

namespace tallyglass {

// An icon of ready-drawn pixmaps that hands them out as they are. Qt's own pixmap icons put
// each size they are asked for into the process-wide pixmap cache, whose aging timer then wakes
// the idle program 30 s after every change of the tray glyph; these pixmaps are kept (and
// scaled, where no stored size fits) by the icon alone.
class ImageIconEngine final : public QIconEngine {
public:
    explicit ImageIconEngine(QVector<QPixmap> pixmaps);

    // The pixmap whose device pixels best fit size (in device pixels): the smallest at least
    // as large, else the largest, scaled to fit where it is not the size asked for.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override;
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    bool isNull() override;
    QString key() const override;
    QIconEngine* clone() const override;

private:
    const QPixmap* bestFit(const QSize& size) const;

    QVector<QPixmap> pixmaps_;  // by width, smallest first
};

}  // namespace tallyglass
