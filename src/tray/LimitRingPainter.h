#pragma once

#include <optional>

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QWidget>

#include "ui/LimitRingGeometry.h"

namespace tallyglass {

// Paints the ring gauge into a square frame: the faint full track, then the arc in a gradient of
// its colour covering the remaining fraction from 12 o'clock clockwise, caps included.
void paintLimitRing(QPainter& painter, const QRectF& frame, std::optional<double> percent,
                    double lineWidth, const QColor& arcColor, const QColor& trackColor);

// The ring at its default size (72 x 72, line width 8) in the palette's colours, the arc in the
// percentage's band colour unless told another. Accessible as "Weekly remaining ring" with the
// percentage (or "Unknown") as its description.
class LimitRingWidget final : public QWidget {
    Q_OBJECT

public:
    explicit LimitRingWidget(QWidget* parent = nullptr);

    void setPercent(std::optional<double> percent);
    std::optional<double> percent() const { return percent_; }
    // The arc's colour whatever the percentage (red while Codex is blocked); nothing: the band's.
    // A tinted track shows the colour even where no arc is left (blocked at 0 %).
    void setTint(std::optional<PopoverColor> tint, bool tintsTrack = false);
    PopoverColor tint() const;
    bool tintsTrack() const { return tintsTrack_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<double> percent_;
    std::optional<PopoverColor> tint_;
    bool tintsTrack_ = false;
};

}  // namespace tallyglass
