/*
 * Draws the ring gauge and wraps it in a widget. The widget keeps the percentage and an optional
 * tint; its setters store them and schedule a repaint, and paintEvent() resolves the colours from
 * the palette and hands everything to paintLimitRing(). The angles and the arc's length come from
 * LimitRingGeometry, so this code only converts them to Qt's terms.
 */
#include "tray/LimitRingPainter.h"

#include <QLinearGradient>
#include <QPainterPath>

#include "tray/TrayColors.h"

namespace tallyglass {
namespace {

// The length is passed on because a string_view need not end in a null character.
QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void paintLimitRing(QPainter& painter, const QRectF& frame, std::optional<double> percent,
                    double lineWidth, const QColor& arcColor, const QColor& trackColor) {
    const double size = std::min(frame.width(), frame.height());
    const LimitRingGeometry geometry(percent, size, lineWidth);
    // The stroke is centred on the inscribed circle, as a shape's stroke is.
    const QRectF circle(frame.center().x() - size / 2, frame.center().y() - size / 2, size, size);
    // Inset by half the line so that the stroke's outer edge touches the frame: at size 72 and
    // line width 8 the centre line is 64 across.
    const QRectF centreLine =
        circle.adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen track(trackColor, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    painter.setPen(track);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centreLine);

    if (geometry.trimmedFraction > 0) {
        // Qt's angles run counter-clockwise from 3 o'clock; the geometry's run clockwise.
        const double start = -geometry.rotationDegrees(size, lineWidth);
        // A negative span runs clockwise: a fraction of 0.5 gives -180 degrees.
        const double span = -geometry.trimmedFraction * 360;
        QPainterPath arc;
        arc.arcMoveTo(centreLine, start);
        arc.arcTo(centreLine, start, span);

        // Laid over the whole circle, not the arc, so a given height has the same shade however
        // long the arc is.
        QLinearGradient gradient(circle.topLeft(), circle.bottomLeft());
        gradient.setColorAt(0, arcColor.lighter(118));
        gradient.setColorAt(1, arcColor);
        QPen pen(QBrush(gradient), lineWidth, Qt::SolidLine,
                 geometry.usesRoundCaps ? Qt::RoundCap : Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.strokePath(arc, pen);
    }
    painter.restore();
}

LimitRingWidget::LimitRingWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(qText(LimitRing::accessibilityIdentifier));
    setAccessibleName(QString::fromStdString(Catalogue::tr(LimitRing::accessibilityLabel)));
    setFixedSize(static_cast<int>(LimitRingGeometry::defaultSize),
                 static_cast<int>(LimitRingGeometry::defaultSize));
    // Goes through the setter so that the accessible description is filled in from the start.
    setPercent(std::nullopt);
}

void LimitRingWidget::setPercent(std::optional<double> percent) {
    percent_ = percent;
    setAccessibleDescription(QString::fromStdString(LimitRing::accessibilityValue(percent)));
    update();
}

void LimitRingWidget::setTint(std::optional<PopoverColor> tint, bool tintsTrack) {
    tint_ = tint;
    tintsTrack_ = tintsTrack;
    update();
}

PopoverColor LimitRingWidget::tint() const {
    // Without a tint the colour follows the percentage, so setPercent() alone can change it.
    return tint_.value_or(LimitRing::color(percent_));
}

void LimitRingWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor arc = TrayColors::popover(tint(), palette());
    QColor track = TrayColors::ringTrack(palette());
    // The track then takes the arc's own colour at 30 % opacity in place of the palette's track
    // colour.
    if (tintsTrack_) {
        track = arc;
        track.setAlphaF(0.3f);
    }
    paintLimitRing(painter, rect(), percent_, LimitRingGeometry::defaultLineWidth, arc, track);
}

}  // namespace tallyglass
