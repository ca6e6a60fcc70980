/*
 * Draws the chart of quota left over a window and lets the pointer pick out readings on it.
 * setView stores the view and the instant and drops the cached geometry; the next paint or pointer
 * move has geometryForSize build it again, so painting and probing work from one layout. A resize
 * or a font change drops the cache as well. Code that changes anything the geometry is built from
 * has to reset geometry_, or the old layout stays on screen.
 */
#include "tray/WeekChartWidget.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include "text/Catalogue.h"
#include "tray/TrayColors.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {
namespace {

// Replaces the colour's alpha rather than scaling it; the colour comes by value, so the caller's
// stays as it was.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Built from two corners because the geometry holds edges, while QRectF's constructor from four
// numbers takes a width and a height.
QRectF rectOf(const WeekChartGeometry::Rect& rect) {
    return QRectF(QPointF(rect.left, rect.top), QPointF(rect.right, rect.bottom));
}

// Without TextDontClip, text wider than its box would be cut; with it the text runs over evenly on
// both sides.
void drawLabel(QPainter& painter, const WeekChartGeometry::Label& label) {
    painter.drawText(rectOf(label.box), Qt::AlignCenter | Qt::TextDontClip,
                     QString::fromStdString(label.text));
}

}  // namespace

WeekChartWidget::WeekChartWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("weekChart"));
    setAccessibleName(QString::fromStdString(Catalogue::tr("Quota left over the window")));
    setFixedHeight(chartHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without tracking, Qt sends move events only while a button is held, and hovering would show
    // no reading.
    setMouseTracking(true);
}

// Both the measuring in geometryForSize and the drawing of the labels take their font from here;
// with two different fonts the boxes would not fit their text.
QFont WeekChartWidget::labelFont() const {
    QFont small = font();
    small.setPixelSize(labelPixelSize);
    return small;
}

void WeekChartWidget::setView(const MonitorView& monitor, Instant now) {
    monitor_ = monitor;
    now_ = now;
    // The probe's point was computed from the old geometry and would put the dot in the wrong
    // place on the new chart.
    hovered_.reset();
    geometry_.reset();
    // Neither the description nor whether there is a chart depends on the size, which a hidden
    // widget has not been given yet.
    const auto description = WeekChartGeometry::description(monitor_, now_);
    hasChart_ = description.has_value();
    setAccessibleDescription(QString::fromStdString(description.value_or("")));
    update();
}

// Fills the mutable cache on first use, so it can be called from const code. The reference holds
// until geometry_ is next reset.
const WeekChartGeometry& WeekChartWidget::geometryForSize() const {
    if (geometry_) {
        return *geometry_;
    }
    const QFontMetricsF metrics(labelFont());
    // The callback holds the local metrics by reference, so it must not be called once this
    // function has returned.
    const WeekChartGeometry::TextMetrics measure{
        [&metrics](const std::string& text) {
            return metrics.horizontalAdvance(QString::fromStdString(text));
        },
        metrics.height()};
    return geometry_.emplace(monitor_, now_, width(), height(), measure);
}

void WeekChartWidget::mouseMoveEvent(QMouseEvent* event) {
    // Only the pointer's x is passed on, so a reading can be picked at any height of the widget.
    hovered_ = geometryForSize().probe(event->position().x());
    if (hovered_) {
        QToolTip::showText(event->globalPosition().toPoint(),
                           QString::fromStdString(hovered_->text), this);
    } else {
        QToolTip::hideText();
    }
    update();
}

void WeekChartWidget::leaveEvent(QEvent*) {
    hovered_.reset();
    QToolTip::hideText();
    update();
}

void WeekChartWidget::changeEvent(QEvent* event) {
    // The labels are measured in the widget's font: a new one lays the chart out again.
    if (event->type() == QEvent::FontChange) {
        geometry_.reset();
        update();
    }
    QWidget::changeEvent(event);
}

// The hovered point is in the old size's coordinates, so it goes together with the geometry.
void WeekChartWidget::resizeEvent(QResizeEvent*) {
    geometry_.reset();
    hovered_.reset();
}

// Paints from back to front: tinted areas, grid, marks, pace, the line of readings, the hover dot
// and last the labels, so that no line crosses the text.
void WeekChartWidget::paintEvent(QPaintEvent*) {
    const auto& chart = geometryForSize();
    if (chart.isEmpty) {
        return;
    }
    const QPalette& colors = palette();
    const bool dark = TrayColors::isDark(colors);
    const QColor secondary = TrayColors::popover(PopoverColor::secondary, colors);
    const QColor track = TrayColors::ringTrack(colors);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF plot = rectOf(chart.plot);

    for (const auto& area : chart.bands) {
        painter.fillRect(
            QRectF(plot.left(), area.top, plot.width(), area.bottom - area.top),
            withAlpha(TrayColors::popover(StatusPopoverTexts::bandTint(area.band), colors),
                      dark ? 0.12 : 0.10));
    }
    for (const auto& span : chart.shortWindowSpans) {
        // A span narrower than a pixel is widened to one so that it stays visible: 0.3 wide is
        // drawn 1 wide.
        painter.fillRect(
            QRectF(span.left, plot.top(), std::max(1.0, span.right - span.left), plot.height()),
            withAlpha(TrayColors::popover(PopoverColor::red, colors), 0.22));
    }
    painter.setPen(QPen(track, 1));
    for (const double x : chart.timeLines) {
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    }
    for (const double y : chart.scaleLines) {
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    }

    const QColor line = TrayColors::popover(StatusPopoverTexts::bandTint(chart.lineBand), colors);
    const QColor orange = TrayColors::popover(PopoverColor::orange, colors);
    QPen markPen(secondary, 1, Qt::DashLine);
    // Dash lengths count in pen widths: 2 pixels here, but 4.5 for the pace line below, whose
    // pattern is 3 and pen 1.5.
    markPen.setDashPattern({2, 2});
    painter.setPen(markPen);
    // Half a pixel to the left, the 1-pixel pen ends at the mark's x: for x = 300 it covers 299 to
    // 300, not 299.5 to 300.5.
    painter.drawLine(QPointF(chart.resetMark.x - 0.5, plot.top()),
                     QPointF(chart.resetMark.x - 0.5, plot.bottom()));
    if (chart.runOutMark) {
        markPen.setColor(orange);
        painter.setPen(markPen);
        painter.drawLine(QPointF(chart.runOutMark->x, plot.top()),
                         QPointF(chart.runOutMark->x, plot.bottom()));
    }
    if (chart.paceFrom && chart.paceTo) {
        QPen dashed(withAlpha(line, 0.85), 1.5, Qt::DashLine);
        dashed.setDashPattern({3, 3});
        painter.setPen(dashed);
        painter.drawLine(QPointF(chart.paceFrom->x, chart.paceFrom->y),
                         QPointF(chart.paceTo->x, chart.paceTo->y));
    }
    if (chart.nowX) {
        painter.setPen(QPen(secondary, 1));
        painter.drawLine(QPointF(*chart.nowX, plot.top()), QPointF(*chart.nowX, plot.bottom()));
    }
    if (!chart.line.empty()) {
        const auto& first = chart.line.front().point;
        // A single reading gives a path with no length; the dot drawn after it is what shows then.
        QPainterPath path(QPointF(first.x, first.y));
        for (const auto& sample : chart.line) {
            path.lineTo(sample.point.x, sample.point.y);
        }
        painter.setPen(QPen(line, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(path);
        // The reading on display, where the pace goes on from.
        painter.setPen(Qt::NoPen);
        // Set only after drawPath, which would otherwise fill the area under the line's curve with
        // it.
        painter.setBrush(line);
        const auto& last = chart.line.back().point;
        painter.drawEllipse(QPointF(last.x, last.y), 2.5, 2.5);
    }
    if (hovered_) {
        painter.setPen(QPen(colors.color(QPalette::Window), 1.5));
        // A projected point gets the pace line's alpha, a measured one the full colour of the
        // line.
        painter.setBrush(hovered_->projected ? withAlpha(line, 0.85) : line);
        painter.drawEllipse(QPointF(hovered_->point.x, hovered_->point.y), 4, 4);
    }

    painter.setFont(labelFont());
    painter.setPen(secondary);
    for (const auto& label : chart.scaleLabels) {
        drawLabel(painter, label);
    }
    for (const auto& label : chart.timeLabels) {
        drawLabel(painter, label);
    }
    if (chart.resetMark.label) {
        drawLabel(painter, *chart.resetMark.label);
    }
    if (chart.runOutMark && chart.runOutMark->label) {
        painter.setPen(orange);
        drawLabel(painter, *chart.runOutMark->label);
    }
}

}  // namespace tallyglass
