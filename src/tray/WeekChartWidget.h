#pragma once

#include <optional>

#include <QWidget>

#include "monitor/MonitorView.h"
#include "ui/WeekChartGeometry.h"

namespace tallyglass {

// The popover's chart of the weekly window: paints the WeekChartGeometry of its view at its own
// size in the palette's colours. Object name "weekChart"; the accessible description is the
// geometry's.
class WeekChartWidget final : public QWidget {
public:
    static constexpr int chartHeight = static_cast<int>(WeekChartGeometry::defaultHeight);

    explicit WeekChartWidget(QWidget* parent = nullptr);

    void setView(const MonitorView& monitor, Instant now);
    WeekChartGeometry geometryForSize() const;
    // A reading is on display, so there is a chart to show.
    bool hasChart() const { return hasChart_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MonitorView monitor_;
    Instant now_;
    bool hasChart_ = false;
};

}  // namespace tallyglass
