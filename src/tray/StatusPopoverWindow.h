#pragma once

#include <functional>
#include <optional>
#include <vector>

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
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace tallyglass {

class LimitRingWidget;
class WeekChartWidget;

// The popover: a frameless popup window drawn from StatusPopoverModel, 386 px wide or as wide as
// its texts need up to 480 px (a row wraps past that), its height following its content. Within
// a smaller screen it keeps to the available size and its content scrolls above the controls.
// Every row the model holds is shown, in the model's order, the line that says Codex is blocked
// right under the header; "+N more limits" is a button row that shows the rest in its place until
// the popover closes. Widgets carry the model's accessibility identifiers as their objectName.
// While open it is made again at the next reset and at local midnight, when its words change. Esc
// and a click outside close it (Qt closes popups so). Lives on the GUI thread; the buttons only
// emit signals.
class StatusPopoverWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int contentWidth = 386;  // the narrowest it gets on a screen with room

    // How one of its texts fits: shrunk to scale, on lines lines, cut or not; top in the window.
    struct TextFit {
        QString identifier;
        QString text;
        double scale = 1;
        int lines = 1;
        bool elided = false;
        int top = 0;
    };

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

    // The room the screen leaves it (the available geometry where it opens).
    void setAvailableSize(QSize size);
    // The size of the popover for the current views, laid out (before it is shown).
    QSize contentSize();
    // Every text that fits itself to its width (header and rows), top to bottom.
    std::vector<TextFit> textFits() const;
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
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void rebuildHeader();
    void rebuildRows();
    void updateChart();
    void updateControls();
    void fitSize();
    void openMoreLimits();
    // The next moment its texts change by themselves: a reset or local midnight.
    std::optional<Instant> nextTurnover() const;
    void armTurnover();

    QString projectUrl_;
    std::function<Instant()> now_;
    std::function<void(const QUrl&)> openUrl_;
    MonitorView monitor_;
    UpdaterView updater_;
    std::optional<StatusPopoverModel> model_;

    QSize available_;
    QScrollArea* scroll_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyColumn_ = nullptr;
    QWidget* controls_ = nullptr;
    QWidget* header_ = nullptr;
    WeekChartWidget* chart_ = nullptr;
    QWidget* lead_ = nullptr;  // the blocking line, while Codex is blocked
    QWidget* rows_ = nullptr;
    bool limitsOpen_ = false;
    QTimer* turnover_ = nullptr;
    QLabel* lastError_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* checkForUpdates_ = nullptr;
    QPushButton* quit_ = nullptr;
    QToolButton* info_ = nullptr;
    QElapsedTimer sinceHidden_;
};

}  // namespace tallyglass
