/*
 * Paints the weekly chart from a stored view and time, back to front: band backgrounds,
 * short-window spans, baseline, dashed pace, the line for now, and the used line with its end dot.
 * setView() stores the inputs, derives what does not depend on the size and schedules a repaint.
 * paintEvent() works the geometry out again for the current size, so a resize needs no new view.
 */
#include "tray/WeekChartWidget.h"

#include <QPainter>
#include <QPainterPath>

#include "tray/TrayColors.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {
namespace {

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

}  // namespace

WeekChartWidget::WeekChartWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("weekChart"));
    setAccessibleName(QStringLiteral("This week's use"));
    setFixedHeight(chartHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void WeekChartWidget::setView(const MonitorView& monitor, Instant now) {
    monitor_ = monitor;
    now_ = now;
    // Neither the description nor whether there is a chart depends on the size, which a hidden
    // widget has not been given yet.
    const WeekChartGeometry unit(monitor_, now_, 1, 1);
    hasChart_ = !unit.isEmpty;
    setAccessibleDescription(QString::fromStdString(unit.accessibleDescription));
    update();
}

WeekChartGeometry WeekChartWidget::geometryForSize() const {
    return WeekChartGeometry(monitor_, now_, width(), height());
}

void WeekChartWidget::paintEvent(QPaintEvent*) {
    const auto chart = geometryForSize();
    if (chart.isEmpty) {
        return;
    }
    const QPalette& colors = palette();
    const bool dark = TrayColors::isDark(colors);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    for (const auto& area : chart.bands) {
        painter.fillRect(
            QRectF(0, area.top, chart.width, area.bottom - area.top),
            withAlpha(TrayColors::popover(StatusPopoverTexts::bandTint(area.band), colors),
                      dark ? 0.12 : 0.10));
    }
    for (const auto& span : chart.shortWindowSpans) {
        // A span under one pixel is still drawn one pixel wide, so a brief one stays visible: left
        // 10 and right 10.3 give a width of 1.
        painter.fillRect(QRectF(span.left, 0, std::max(1.0, span.right - span.left), chart.height),
                         withAlpha(TrayColors::popover(PopoverColor::red, colors), 0.22));
    }
    painter.setPen(QPen(TrayColors::ringTrack(colors), 1));
    // Half a pixel above the bottom edge, so the one-pixel pen stays inside the chart: at a height
    // of 100 the line lies at 99.5 and covers 99 to 100.
    painter.drawLine(QPointF(0, chart.height - 0.5), QPointF(chart.width, chart.height - 0.5));

    const QColor line = TrayColors::popover(StatusPopoverTexts::bandTint(chart.lineBand), colors);
    if (chart.paceFrom && chart.paceTo) {
        QPen dashed(withAlpha(line, 0.85), 1.5, Qt::DashLine);
        // Qt counts dash lengths in pen widths, so 3 here means 4.5 pixels at a width of 1.5.
        dashed.setDashPattern({3, 3});
        painter.setPen(dashed);
        painter.drawLine(QPointF(chart.paceFrom->x, chart.paceFrom->y),
                         QPointF(chart.paceTo->x, chart.paceTo->y));
    }
    if (chart.nowX) {
        painter.setPen(QPen(TrayColors::popover(PopoverColor::secondary, colors), 1));
        painter.drawLine(QPointF(*chart.nowX, 0), QPointF(*chart.nowX, chart.height));
    }
    if (!chart.usedLine.empty()) {
        QPainterPath path(QPointF(chart.usedLine.front().x, chart.usedLine.front().y));
        for (const auto& point : chart.usedLine) {
            path.lineTo(point.x, point.y);
        }
        painter.setPen(QPen(line, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(path);
        // The reading on display, where the pace goes on from.
        painter.setPen(Qt::NoPen);
        // Set only after drawPath(), which fills with the current brush: set earlier, it would
        // fill the shape under the used line.
        painter.setBrush(line);
        painter.drawEllipse(QPointF(chart.usedLine.back().x, chart.usedLine.back().y), 2.5, 2.5);
    }
}

}  // namespace tallyglass
