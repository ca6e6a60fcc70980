#pragma once

#include <optional>

#include <QFont>
#include <QWidget>

#include "monitor/MonitorView.h"
#include "ui/WeekChartGeometry.h"

namespace tallyglass {

// The popover's chart of the window on display: paints the WeekChartGeometry of its view at its
// own size, with its labels in a small font, in the palette's colours; the reading under the
// pointer is its tooltip and a dot on the line. Object name "weekChart"; the accessible
// description is the geometry's.
class WeekChartWidget final : public QWidget {
public:
    static constexpr int chartHeight = static_cast<int>(WeekChartGeometry::defaultHeight);
    static constexpr int labelPixelSize = 11;

    explicit WeekChartWidget(QWidget* parent = nullptr);

    void setView(const MonitorView& monitor, Instant now);
    // The geometry at the current size, made once for each view, size and font: painting and
    // every pointer move read it.
    const WeekChartGeometry& geometryForSize() const;
    // A reading is on display, so there is a chart to show.
    bool hasChart() const { return hasChart_; }
    // The labels' font: the widget's family at the label size.
    QFont labelFont() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    MonitorView monitor_;
    Instant now_;
    bool hasChart_ = false;
    // What the pointer is over, drawn as a dot; cleared when it leaves or the view changes.
    std::optional<WeekChartGeometry::Probe> hovered_;
    mutable std::optional<WeekChartGeometry> geometry_;
};

}  // namespace tallyglass
