#include "tray/StatusPopoverWindow.h"

#include <cmath>

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "tray/LimitRingPainter.h"
#include "tray/SymbolIcons.h"
#include "tray/TrayColors.h"
#include "tray/WeekChartWidget.h"

#ifndef TALLYGLASS_PROJECT_URL
#define TALLYGLASS_PROJECT_URL ""
#endif

namespace tallyglass {
namespace {

constexpr int kPadding = 18;
constexpr int kColumnSpacing = 14;
constexpr int kHeaderSpacing = 18;
constexpr int kHeaderBottomPadding = 8;
constexpr int kRingFrame = 72;
constexpr int kFailedSymbolSize = 42;
constexpr int kRowSpacing = 13;
constexpr int kRowSymbolFrame = 24;
constexpr int kRowSymbolSize = 19;
constexpr int kQuotaGroupSpacing = 11;
constexpr int kAppGroupSpacing = 9;
constexpr int kDividerIndent = kRowSymbolFrame + kRowSpacing;
constexpr int kDividerSpace = 10;
constexpr int kControlsSpacing = 10;
constexpr int kControlsTopPadding = 2;
constexpr int kControlFontSize = 13;
constexpr int kCheckForUpdatesSymbol = 14;
constexpr int kInfoFrame = 24;
constexpr int kInfoSymbol = 15;
constexpr int kInfoTop = 16;
constexpr int kInfoTrailing = 18;
constexpr int kTitle3FontSize = 20;
constexpr int kCaptionFontSize = 12;
constexpr double kHeaderMinimumScale = 0.8;
// A popover closed by a click outside it sees that click's activation of the tray icon next.
constexpr qint64 kReopenGuardMs = 300;

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QFont::Weight qWeight(PopoverFontWeight weight) {
    switch (weight) {
        case PopoverFontWeight::medium:
            return QFont::Medium;
        case PopoverFontWeight::semibold:
            return QFont::DemiBold;
        case PopoverFontWeight::regular:
            break;
    }
    return QFont::Normal;
}

// The popover's sizes are logical pixels, as the design's points are.
QFont pixelFont(const QFont& base, int pixelSize, QFont::Weight weight) {
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel* textLabel(QWidget* parent, const QString& text, const QFont& font, const QColor& color) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setTextColor(label, color);
    return label;
}

QLabel* symbolLabel(QWidget* parent, std::string_view symbol, int symbolSize, int frame,
                    const QColor& tint) {
    auto* label = new QLabel(parent);
    label->setFixedSize(frame, frame);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(SymbolIcons::tinted(symbol, symbolSize, tint, parent->devicePixelRatioF()));
    return label;
}

QIcon tintedIcon(std::string_view symbol, int size, const QPalette& palette, qreal ratio) {
    QIcon icon;
    icon.addPixmap(SymbolIcons::tinted(symbol, size, palette.color(QPalette::ButtonText), ratio),
                   QIcon::Normal);
    icon.addPixmap(
        SymbolIcons::tinted(symbol, size, palette.color(QPalette::Disabled, QPalette::ButtonText),
                            ratio),
        QIcon::Disabled);
    return icon;
}

// One line of text that keeps its whole text as text(): when it does not fit it tightens,
// shrinks down to its minimum scale, and is then elided in the middle.
class FittingLabel final : public QLabel {
public:
    FittingLabel(const QString& text, const QFont& font, double minimumScale, QWidget* parent)
        : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setText(text);
        setFont(font);
        minimumPixelSize_ = std::min(font.pixelSize(),
                                     static_cast<int>(std::ceil(font.pixelSize() * minimumScale)));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect area = contentsRect();
        QFont fitted = font();
        auto tooWide = [&] {
            return QFontMetrics(fitted).horizontalAdvance(text()) > area.width();
        };
        if (tooWide() && minimumPixelSize_ < fitted.pixelSize()) {
            fitted.setLetterSpacing(QFont::PercentageSpacing, 96);
            while (fitted.pixelSize() > minimumPixelSize_ && tooWide()) {
                fitted.setPixelSize(fitted.pixelSize() - 1);
            }
        }
        painter.setFont(fitted);
        const QString shown =
            QFontMetrics(fitted).elidedText(text(), Qt::ElideMiddle, area.width());
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, shown);
    }

private:
    int minimumPixelSize_ = 0;
};

FittingLabel* rowTitle(const StatusRow& row, QWidget* parent) {
    const int pixelSize = static_cast<int>(std::lround(row.fontSize));
    return new FittingLabel(QString::fromStdString(row.title),
                            pixelFont(parent->font(), pixelSize, qWeight(row.fontWeight)),
                            row.minimumScaleFactor, parent);
}

// Text that wraps onto as many lines as it needs, at word boundaries where it can and anywhere
// where a word (a path, say) is wider than the line.
class WrappingLabel final : public QLabel {
public:
    explicit WrappingLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return layoutHeight(width, nullptr); }
    QSize sizeHint() const override {
        return {contentWidthHint(), heightForWidth(contentWidthHint())};
    }
    QSize minimumSizeHint() const override { return {0, heightForWidth(contentWidthHint())}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        layoutHeight(width(), &painter);
    }

private:
    int contentWidthHint() const { return StatusPopoverWindow::contentWidth - 2 * kPadding; }

    int layoutHeight(int width, QPainter* painter) const {
        QTextLayout layout(text(), font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        const QFontMetricsF metrics(font());
        double y = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max(1, width));
            line.setPosition(QPointF(0, y));
            y += metrics.lineSpacing();
        }
        layout.endLayout();
        if (painter) {
            layout.draw(painter, QPointF(0, 0));
        }
        return static_cast<int>(std::ceil(y));
    }
};

QWidget* statusRow(const StatusRow& row, QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kRowSpacing);
    auto* symbol = symbolLabel(widget, row.symbol, kRowSymbolSize, kRowSymbolFrame,
                               TrayColors::popover(row.tint, parent->palette()));
    symbol->setObjectName(QString::fromStdString(row.identifier) + QStringLiteral("Symbol"));
    layout->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* title = rowTitle(row, widget);
    title->setObjectName(QString::fromStdString(row.identifier));
    title->setAccessibleName(title->text());
    title->setAccessibleDescription(QString::fromStdString(row.accessibilityValue));
    setTextColor(title, TrayColors::popover(row.textColor, parent->palette()));
    layout->addWidget(title, 1, Qt::AlignVCenter);
    return widget;
}

QWidget* rowGroup(const std::vector<StatusRow>& rows, int spacing, QWidget* parent) {
    auto* group = new QWidget(parent);
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (const auto& row : rows) {
        layout->addWidget(statusRow(row, group));
    }
    return group;
}

QPushButton* controlButton(const PopoverButton& model, QWidget* parent, QFont::Weight weight) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromStdString(model.identifier));
    button->setAccessibleName(QString::fromStdString(model.accessibilityLabel));
    button->setFont(pixelFont(button->font(), kControlFontSize, weight));
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

}  // namespace

StatusPopoverWindow::StatusPopoverWindow(QString projectUrl, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint),
      projectUrl_(std::move(projectUrl)),
      now_([] { return currentInstant(); }),
      openUrl_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
    SymbolIcons::installThemeFallback();
    setObjectName(QStringLiteral("statusPopover"));
    setAccessibleName(QStringLiteral("Codex weekly limit"));
    setFixedWidth(contentWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(kColumnSpacing);

    // Under the header, above the rows; shown while a reading is on display.
    chart_ = new WeekChartWidget(this);
    column->addWidget(chart_);

    lastError_ = new WrappingLabel(this);
    lastError_->setObjectName(qText(StatusPopoverModel::lastErrorIdentifier));
    lastError_->setFont(pixelFont(font(), kCaptionFontSize, QFont::Normal));
    column->addWidget(lastError_);

    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(0, kControlsTopPadding, 0, 0);
    controls->setSpacing(kControlsSpacing);
    model_.emplace(monitor_, updater_, now_());
    refresh_ = controlButton(model_->refreshButton, this, QFont::Medium);
    checkForUpdates_ = controlButton(model_->checkForUpdatesButton, this, QFont::DemiBold);
    checkForUpdates_->setToolTip(qText("Check for Updates"));
    quit_ = controlButton(model_->quitButton, this, QFont::Medium);
    controls->addWidget(refresh_);
    controls->addWidget(checkForUpdates_);
    controls->addStretch(1);
    controls->addWidget(quit_);
    column->addLayout(controls);
    connect(refresh_, &QPushButton::clicked, this, &StatusPopoverWindow::refreshRequested);
    connect(checkForUpdates_, &QPushButton::clicked, this,
            &StatusPopoverWindow::checkForUpdatesRequested);
    connect(quit_, &QPushButton::clicked, this, &StatusPopoverWindow::quitRequested);

    info_ = new QToolButton(this);
    info_->setObjectName(QString::fromStdString(model_->infoButton.identifier));
    info_->setAccessibleName(QString::fromStdString(model_->infoButton.accessibilityLabel));
    info_->setToolTip(QString::fromStdString(model_->infoButton.help));
    info_->setAutoRaise(true);
    info_->setFixedSize(kInfoFrame, kInfoFrame);
    info_->setIconSize(QSize(kInfoSymbol, kInfoSymbol));
    info_->setFocusPolicy(Qt::TabFocus);
    info_->setVisible(!projectUrl_.isEmpty());
    connect(info_, &QToolButton::clicked, this, [this] { openUrl_(QUrl(projectUrl_)); });

    rebuild();
}

StatusPopoverWindow::~StatusPopoverWindow() = default;

QString StatusPopoverWindow::buildProjectUrl() {
    return QStringLiteral(TALLYGLASS_PROJECT_URL);
}

void StatusPopoverWindow::setViews(const MonitorView& monitor, const UpdaterView& updater) {
    monitor_ = monitor;
    updater_ = updater;
    rebuild();
}

void StatusPopoverWindow::setClock(std::function<Instant()> now) {
    now_ = std::move(now);
    rebuild();
}

void StatusPopoverWindow::setUrlOpener(std::function<void(const QUrl&)> open) {
    openUrl_ = std::move(open);
}

QSize StatusPopoverWindow::contentSize() {
    fitHeight();
    return size();
}

void StatusPopoverWindow::updateForNow() {
    rebuild();
}

void StatusPopoverWindow::showAt(QPoint origin) {
    move(origin);
    show();
    raise();
    activateWindow();
}

void StatusPopoverWindow::dismiss() {
    close();
    sinceHidden_.invalidate();
}

bool StatusPopoverWindow::closedJustNow() const {
    return sinceHidden_.isValid() && sinceHidden_.elapsed() < kReopenGuardMs;
}

void StatusPopoverWindow::rebuild() {
    model_.emplace(monitor_, updater_, now_());
    setUpdatesEnabled(false);
    rebuildHeader();
    updateChart();
    rebuildRows();
    if (model_->lastError) {
        lastError_->setText(QString::fromStdString(*model_->lastError));
        lastError_->setAccessibleName(lastError_->text());
    }
    setTextColor(lastError_, TrayColors::popover(PopoverColor::red, palette()));
    lastError_->setVisible(model_->lastError.has_value());
    updateControls();
    setUpdatesEnabled(true);
    fitHeight();
    update();
}

void StatusPopoverWindow::rebuildHeader() {
    delete header_;
    header_ = new QWidget(this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, kHeaderBottomPadding);
    row->setSpacing(kHeaderSpacing);
    const PopoverHeader& model = model_->header;
    const QPalette& colors = palette();

    if (model.showsRing) {
        auto* ring = new LimitRingWidget(header_);
        ring->setPercent(model.ringPercent);
        row->addWidget(ring, 0, Qt::AlignVCenter);
    } else {
        auto* symbol = symbolLabel(header_, model.symbol.value_or(""), kFailedSymbolSize,
                                   kRingFrame, TrayColors::popover(model.symbolTint, colors));
        symbol->setObjectName(QStringLiteral("headerSymbol"));
        row->addWidget(symbol, 0, Qt::AlignVCenter);
    }

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    const bool ready = model.kind == PopoverHeader::Kind::ready;
    texts->setSpacing(ready ? 2 : 4);
    const QFont base = font();
    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;
    const QString titleText = QString::fromStdString(model.title);
    const QString subtitleText = QString::fromStdString(model.subtitle);
    const QColor primary = TrayColors::popover(PopoverColor::primary, colors);
    const QColor secondary = TrayColors::popover(PopoverColor::secondary, colors);
    // Beside the ring the texts have 260 px; a wide desktop font shrinks them a little rather
    // than cut them. The percentage is short and is never cut.
    if (ready) {
        title = textLabel(header_, titleText, pixelFont(base, 38, QFont::Bold), primary);
        subtitle = new FittingLabel(subtitleText, pixelFont(base, 20, QFont::Medium),
                                    kHeaderMinimumScale, header_);
    } else {
        title = new FittingLabel(titleText, pixelFont(base, 34, QFont::DemiBold),
                                 kHeaderMinimumScale, header_);
        subtitle = new FittingLabel(subtitleText, pixelFont(base, kTitle3FontSize, QFont::DemiBold),
                                    kHeaderMinimumScale, header_);
    }
    setTextColor(title, primary);
    setTextColor(subtitle, secondary);
    title->setObjectName(model.titleIdentifier ? QString::fromStdString(*model.titleIdentifier)
                                               : QStringLiteral("headerTitle"));
    subtitle->setObjectName(QStringLiteral("headerSubtitle"));
    texts->addWidget(title);
    texts->addWidget(subtitle);
    row->addLayout(texts);
    if (ready) {
        row->addSpacing(20);
    }
    row->addStretch(1);
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, header_);
    // A layout shows new children of a visible window only on a later turn; the height is
    // measured now.
    header_->setVisible(true);
}

void StatusPopoverWindow::updateChart() {
    chart_->setView(monitor_, now_());
    chart_->setVisible(chart_->hasChart());
}

void StatusPopoverWindow::rebuildRows() {
    delete rows_;
    rows_ = new QWidget(this);
    auto* column = new QVBoxLayout(rows_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(rowGroup(model_->quotaRows, kQuotaGroupSpacing, rows_));

    auto* divider = new QWidget(rows_);
    auto* dividerLayout = new QHBoxLayout(divider);
    dividerLayout->setContentsMargins(kDividerIndent, kDividerSpace, 0, kDividerSpace);
    auto* line = new QWidget(divider);
    line->setObjectName(QStringLiteral("statusDivider"));
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette linePalette = line->palette();
    linePalette.setColor(QPalette::Window, TrayColors::ringTrack(palette()));
    line->setPalette(linePalette);
    dividerLayout->addWidget(line);
    column->addWidget(divider);

    column->addWidget(rowGroup(model_->appRows, kAppGroupSpacing, rows_));
    if (model_->availableUpdateRow) {
        column->addWidget(statusRow(*model_->availableUpdateRow, rows_));
    }
    // After the header and the chart.
    static_cast<QVBoxLayout*>(layout())->insertWidget(2, rows_);
    rows_->setVisible(true);
}

void StatusPopoverWindow::updateControls() {
    const qreal ratio = devicePixelRatioF();
    const QPalette& colors = palette();
    refresh_->setText(QString::fromStdString(model_->refreshButton.title));
    refresh_->setIcon(
        tintedIcon(model_->refreshButton.symbol, kControlFontSize + 2, colors, ratio));
    refresh_->setEnabled(model_->refreshButton.enabled);
    checkForUpdates_->setIcon(
        tintedIcon(model_->checkForUpdatesButton.symbol, kCheckForUpdatesSymbol, colors, ratio));
    checkForUpdates_->setIconSize(QSize(kCheckForUpdatesSymbol, kCheckForUpdatesSymbol));
    checkForUpdates_->setEnabled(model_->checkForUpdatesButton.enabled);
    quit_->setText(QString::fromStdString(model_->quitButton.title));
    info_->setIcon(
        QIcon(SymbolIcons::tinted(model_->infoButton.symbol, kInfoSymbol,
                                  TrayColors::popover(PopoverColor::secondary, colors), ratio)));
}

void StatusPopoverWindow::fitHeight() {
    if (auto* column = layout()) {
        column->activate();
        const int height =
            hasHeightForWidth() ? heightForWidth(contentWidth) : column->totalSizeHint().height();
        setFixedHeight(height);
    }
}

void StatusPopoverWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.18f);
    painter.setPen(border);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void StatusPopoverWindow::hideEvent(QHideEvent* event) {
    sinceHidden_.start();
    QWidget::hideEvent(event);
}

void StatusPopoverWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    info_->move(width() - kInfoTrailing - kInfoFrame, kInfoTop);
    info_->raise();
    if (event->oldSize().height() != event->size().height()) {
        emit contentResized();
    }
}

void StatusPopoverWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && model_) {
        rebuild();
    }
}

}  // namespace tallyglass
