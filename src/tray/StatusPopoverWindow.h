#pragma once

#include <functional>
#include <optional>

#include <QElapsedTimer>
#include <QPoint>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "monitor/MonitorView.h"
#include "support/Instant.h"
#include "ui/StatusPopoverModel.h"
#include "update/UpdaterView.h"

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tallyglass {

class LimitRingWidget;
class WeekChartWidget;

// The popover: a frameless popup window 386 px wide whose height follows its content, drawn
// from StatusPopoverModel. Every row the model holds is shown, in the model's order. Widgets
// carry the model's accessibility identifiers as their objectName. Esc and a click outside close
// it (Qt closes popups so). Lives on the GUI thread; the buttons only emit signals.
class StatusPopoverWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int contentWidth = 386;

    // projectUrl: the page the info button opens; without one the button is hidden.
    explicit StatusPopoverWindow(QString projectUrl = buildProjectUrl(), QWidget* parent = nullptr);
    ~StatusPopoverWindow() override;

    // The build-time project address (TALLYGLASS_PROJECT_URL), empty when none was set.
    static QString buildProjectUrl();

    // Redraws from new views, at once when open. The current time (for the overdue last-check
    // row) comes from the clock.
    void setViews(const MonitorView& monitor, const UpdaterView& updater);
    void setClock(std::function<Instant()> now);
    // How the info button opens the project page (QDesktopServices by default).
    void setUrlOpener(std::function<void(const QUrl&)> open);

    const StatusPopoverModel& model() const { return *model_; }

    // The size of the popover for the current views, laid out (before it is shown).
    QSize contentSize();
    // Lays the content out again for the current time (the overdue last-check row depends on it);
    // call before placing a popover that is about to open.
    void updateForNow();
    // Puts the popover's top-left corner at origin (global logical pixels) and shows it.
    void showAt(QPoint origin);
    // Closes the popover on the tray icon's own click (a toggle), which is not a click outside.
    void dismiss();
    // True for a short moment after the popover closed other than by dismiss(), so that the click
    // on the tray icon that closed it (as a click outside) does not open it again at once.
    bool closedJustNow() const;

signals:
    void refreshRequested();
    void checkForUpdatesRequested();
    void quitRequested();
    // The height changed with the content (new rows, a last error), open or not.
    void contentResized();

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void rebuildHeader();
    void rebuildRows();
    void updateChart();
    void updateControls();
    void fitHeight();

    QString projectUrl_;
    std::function<Instant()> now_;
    std::function<void(const QUrl&)> openUrl_;
    MonitorView monitor_;
    UpdaterView updater_;
    std::optional<StatusPopoverModel> model_;

    QVBoxLayout* headerColumn_ = nullptr;
    QWidget* header_ = nullptr;
    WeekChartWidget* chart_ = nullptr;
    QWidget* rows_ = nullptr;
    QLabel* lastError_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* checkForUpdates_ = nullptr;
    QPushButton* quit_ = nullptr;
    QToolButton* info_ = nullptr;
    QElapsedTimer sinceHidden_;
};

}  // namespace tallyglass
