/*
 * Shows a popup window built from a StatusPopoverModel, which rebuild() makes afresh from the
 * stored monitor view, updater view and clock. The setters for views and clock, a palette change,
 * the turnover timer and the opening of more limits go through rebuild(), which replaces header
 * and rows, updates the lasting widgets in place, fits the window and arms the timer again.
 * fitSize() picks a width first and then asks for the height at that width, so the label classes
 * must measure text the way they paint it. The chart, error label and buttons must exist before
 * the first rebuild(), which uses them unchecked.
 */
#include "tray/StatusPopoverWindow.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "text/Catalogue.h"
#include "text/Formatters.h"
#include "tray/LimitRingPainter.h"
#include "tray/SymbolIcons.h"
#include "tray/TrayColors.h"
#include "tray/WeekChartWidget.h"
#include "ui/PopoverFit.h"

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
// 24 + 13 = 37, the x at which row titles begin, so the divider lines up with the text and not
// with the symbols.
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
constexpr double kHeaderMinimumScale = PopoverFit::smallestScale;
// Header texts end before the info button in the top-right corner.
constexpr int kInfoReserve = kInfoFrame + kInfoTrailing - kPadding;
// A popover closed by a click outside it sees that click's activation of the tray icon next.
constexpr qint64 kReopenGuardMs = 300;

// The length is passed along, so the view need not end in a null byte. The bytes are read as
// UTF-8.
QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The switch has no default label, so a compiler can warn when a weight is added and not handled
// here. Regular, and a value outside the enumeration, end at Normal.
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
    // QFont::pixelSize() is -1 for a font set in points. FittingLabel calculates with that number,
    // so the fonts it is given must have a pixel size set, as here.
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Without a colour group, setColor() changes the active, inactive and disabled colours alike. The
// colours become the widget's own and no longer follow its parent's palette, so a lasting widget
// has to be coloured again when the theme changes.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel* textLabel(QWidget* parent, const QString& text, const QFont& font, const QColor& color) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps Qt from guessing at markup: angle brackets in a title are shown as they
    // are.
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
    // The pixmap is rendered for the parent's pixel ratio at this moment; a later change of ratio
    // shows once the label is made again. In the larger frame it is centred: a 19-pixel symbol in
    // a 24-pixel frame has 2.5 pixels on each side.
    label->setPixmap(SymbolIcons::tinted(symbol, symbolSize, tint, parent->devicePixelRatioF()));
    return label;
}

// The symbol in a transparent frame wider than itself by `leading` and `trailing` points, so a
// labelled button keeps the symbol clear of its edge and of its text.
QPixmap framedSymbol(std::string_view symbol, int size, const QColor& tint, qreal ratio,
                     int leading, int trailing) {
    QPixmap symbolPixmap = SymbolIcons::tinted(symbol, size, tint, ratio);
    if (leading == 0 && trailing == 0) {
        return symbolPixmap;
    }
    // The pixmap is sized in device pixels. A symbol of 15 with 2 leading and 4 trailing at ratio
    // 2 gives 42 by 30, which is 21 by 15 logical pixels.
    QPixmap framed(qRound((size + leading + trailing) * ratio), qRound(size * ratio));
    // Set before the painter opens, so that the painter works in logical pixels and `leading`
    // needs no scaling.
    framed.setDevicePixelRatio(ratio);
    // A new pixmap has undefined contents; without the fill the margins could show garbage.
    framed.fill(Qt::transparent);
    QPainter painter(&framed);
    painter.drawPixmap(QPointF(leading, 0), symbolPixmap);
    return framed;
}

// Gives the icon a pixmap of its own for the disabled state. With the normal one alone, Qt would
// have the style derive a greyed version, which need not match the disabled text colour.
QIcon tintedIcon(std::string_view symbol, int size, const QPalette& palette, qreal ratio,
                 int leading = 0, int trailing = 0) {
    QIcon icon;
    icon.addPixmap(
        framedSymbol(symbol, size, palette.color(QPalette::ButtonText), ratio, leading, trailing),
        QIcon::Normal);
    icon.addPixmap(
        framedSymbol(symbol, size, palette.color(QPalette::Disabled, QPalette::ButtonText), ratio,
                     leading, trailing),
        QIcon::Disabled);
    return icon;
}

// A line of text that keeps its whole text as text() and fits its width: at full size; else
// tightened and shrunk down to its minimum scale; else on two lines; only then is the second
// line cut in the middle. Its size hint is the whole text at full size, so a layout can ask how
// wide the popover would need to be.
class FittingLabel final : public QLabel {
public:
    // How the text is drawn at one width. `scale` compares pixel sizes only, so text that was
    // merely tightened still reports 1; `elided` can be true only for a result of wrapped().
    struct Fit {
        QFont font;
        QStringList lines;
        double scale = 1;
        bool elided = false;
    };

    FittingLabel(const QString& text, const QFont& font, double minimumScale, QWidget* parent,
                 int mostLines = PopoverFit::mostLines)
        : QLabel(parent), minimumScale_(minimumScale), mostLines_(mostLines) {
        setTextFormat(Qt::PlainText);
        setText(text);
        setFont(font);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    QSize sizeHint() const override { return {naturalWidth(), QFontMetrics(font()).height()}; }
    // A minimum width of 0 lets a layout make the label narrower than its text, which is what
    // brings the shrinking and wrapping into play. sizeHint() still reports the full width.
    QSize minimumSizeHint() const override { return {0, QFontMetrics(font()).height()}; }
    // Answers for itself, as QLabel ties the policy's flag to its own word wrap, which is off
    // here. A layout that took the height as fixed would leave no room for a second line.
    bool hasHeightForWidth() const override { return true; }
    // A shrunk single line still reports the height of the full-size font, so shrinking does not
    // make a row lower. Wrapped lines stay at full size, so the label's own metrics fit them: two
    // lines at a spacing of 15.6 give 31.2, rounded up to 32.
    int heightForWidth(int width) const override {
        const Fit fit = fitTo(width);
        return fit.lines.size() > 1
                   ? static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing() *
                                                static_cast<double>(fit.lines.size())))
                   : QFontMetrics(font()).height();
    }

    // Tries the stages in order and returns the first that fits. fitLine() judges from the
    // full-size width alone; the real fonts are then measured, as whole pixel sizes and letter
    // spacing do not scale exactly with it.
    Fit fitTo(int width) const {
        const QFont full = font();
        const QFontMetricsF metrics(full);
        const auto line =
            PopoverFit::fitLine(metrics.horizontalAdvance(text()), width, minimumScale_);
        if (!line.wraps) {
            Fit fit{full, {text()}, 1, false};
            if (line.scale < 1) {
                // Tightened first, then a pixel smaller at a time down to the smallest size.
                const int smallest = static_cast<int>(std::ceil(
                    full.pixelSize() * std::max(minimumScale_, PopoverFit::smallestScale)));
                fit.font.setLetterSpacing(QFont::PercentageSpacing, 96);
                // The tightened font is measured before the first step down, so text that needs
                // just the 96% spacing keeps its full pixel size.
                while (fit.font.pixelSize() > smallest && tooWide(fit.font, width)) {
                    fit.font.setPixelSize(fit.font.pixelSize() - 1);
                }
                fit.scale = static_cast<double>(fit.font.pixelSize()) / full.pixelSize();
                if (!tooWide(fit.font, width)) {
                    return fit;
                }
            } else {
                return fit;
            }
        }
        // Reached when fitLine() asks for wrapping and also when the smallest tightened font is
        // still too wide. wrapped() starts again from the full-size font.
        return wrapped(width);
    }

    // Uses the same width as paintEvent(), so what textFits() reports is what is drawn.
    Fit fit() const { return fitTo(contentsRect().width()); }

protected:
    // Replaces QLabel's own drawing, which knows nothing of the fit. The fit is worked out again
    // on each paint and not stored, so a new text, font or width leaves nothing stale.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect area = contentsRect();
        const Fit fit = fitTo(area.width());
        painter.setFont(fit.font);
        const QFontMetricsF metrics(fit.font);
        const double height = metrics.lineSpacing() * static_cast<double>(fit.lines.size());
        // Centres the lines as one block: a single line with a spacing of 20 in an area 24 high
        // starts 2 pixels down.
        double y = area.top() + (area.height() - height) / 2;
        for (const QString& line : fit.lines) {
            painter.drawText(QRectF(area.left(), y, area.width(), metrics.lineSpacing()),
                             Qt::AlignLeft | Qt::AlignVCenter, line);
            y += metrics.lineSpacing();
        }
    }

private:
    int naturalWidth() const {
        // Rounded up so the label fits at full size in the width it asks for. An advance of 120.3
        // asks for 121; 120 would already count as too wide.
        return static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())));
    }

    bool tooWide(const QFont& candidate, int width) const {
        return QFontMetricsF(candidate).horizontalAdvance(text()) > width;
    }

    // Word-wrapped at full size; what does not fit on the last line allowed is cut there.
    Fit wrapped(int width) const {
        // The font stays at full size with scale 1; the pixel steps tried in fitTo() are dropped.
        Fit fit{font(), {}, 1, false};
        QTextLayout layout(text(), font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // A label not yet laid out can have width 0. At least 1 keeps the line width positive,
            // and wrapping anywhere still places some text on each line.
            line.setLineWidth(std::max(1, width));
            // Counts the line about to be added: with a limit of 2 the test holds when one line is
            // stored. A limit below 1 matches no line, so the text would then wrap without a
            // limit.
            if (fit.lines.size() + 1 == static_cast<qsizetype>(mostLines_)) {
                // Takes everything from this line's start to the end of the text, not just what
                // the line holds, so the cut keeps the end of the whole text in view. If the rest
                // fits, it comes back unchanged and `elided` stays false.
                const QString rest = text().mid(line.textStart()).trimmed();
                const QString shown =
                    QFontMetrics(font()).elidedText(rest, Qt::ElideMiddle, std::max(1, width));
                fit.elided = shown != rest;
                fit.lines.push_back(shown);
                break;
            }
            // Trimming drops the space at which the line was broken.
            fit.lines.push_back(text().mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
        return fit;
    }

    double minimumScale_ = 1;
    int mostLines_ = PopoverFit::mostLines;
};

FittingLabel* rowTitle(const StatusRow& row, QWidget* parent) {
    // QFont takes whole pixel sizes, so the row's size is rounded to the nearest, halves upward
    // for these positive sizes: 13.5 becomes 14.
    const int pixelSize = static_cast<int>(std::lround(row.fontSize));
    return new FittingLabel(QString::fromStdString(row.title),
                            pixelFont(parent->font(), pixelSize, qWeight(row.fontWeight)),
                            row.minimumScaleFactor, parent, row.mostLines);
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
    // Measuring and painting share layoutHeight(), so the height promised to the layout matches
    // the lines drawn.
    int heightForWidth(int width) const override { return layoutHeight(width, nullptr); }
    QSize sizeHint() const override {
        return {contentWidthHint(), heightForWidth(contentWidthHint())};
    }
    // Width 0 lets the label be squeezed. The height is the one needed at the usual content width,
    // as a width of 0 would give about one line per character.
    QSize minimumSizeHint() const override { return {0, heightForWidth(contentWidthHint())}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        layoutHeight(width(), &painter);
    }

private:
    // Never what widens the popover: it wraps in whatever width the rest needs.
    int contentWidthHint() const { return StatusPopoverWindow::contentWidth - 2 * kPadding; }

    // Returns the height of the wrapped text and draws it too when painter is not null. Lines are
    // placed by the font's line spacing, and the sum is rounded up so the last line is not
    // clipped.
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
            // Drawn only after endLayout(), when the line positions are final.
            layout.draw(painter, QPointF(0, 0));
        }
        return static_cast<int>(std::ceil(y));
    }
};

// The symbol and the title of a row, laid out in widget.
void fillStatusRow(QWidget* widget, const StatusRow& row, const QPalette& colors) {
    // The caller keeps the widget; the layout and both labels become its children and go with it.
    // The row's identifier names the title, while the symbol adds a suffix, so a lookup by
    // identifier finds the text.
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kRowSpacing);
    auto* symbol = symbolLabel(widget, row.symbol, kRowSymbolSize, kRowSymbolFrame,
                               TrayColors::popover(row.tint, colors));
    symbol->setObjectName(QString::fromStdString(row.identifier) + QStringLiteral("Symbol"));
    layout->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* title = rowTitle(row, widget);
    title->setObjectName(QString::fromStdString(row.identifier));
    // The accessible name is the whole text, even where the painted line is cut in the middle.
    title->setAccessibleName(title->text());
    title->setAccessibleDescription(QString::fromStdString(row.accessibilityValue));
    setTextColor(title, TrayColors::popover(row.textColor, colors));
    layout->addWidget(title, 1);
}

QWidget* statusRow(const StatusRow& row, QWidget* parent) {
    auto* widget = new QWidget(parent);
    fillStatusRow(widget, row, parent->palette());
    return widget;
}

// A row that opens something in place: reached with Tab, pressed with Enter, Return or Space as
// well as the mouse, and announced as a button. It shows its hover and its focus.
class RowButton final : public QAbstractButton {
public:
    RowButton(const StatusRow& row, QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QString::fromStdString(row.identifier) + QStringLiteral("Button"));
        setAccessibleName(QString::fromStdString(row.title));
        setAccessibleDescription(QString::fromStdString(row.accessibilityValue));
        // Focus comes with Tab but not with a click, so a mouse press does not bring up the focus
        // outline.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the button when the pointer enters or leaves; paintEvent() reads
        // underMouse() and would otherwise keep showing the old state.
        setAttribute(Qt::WA_Hover);
        // A button's default keeps to one height; the row's may wrap.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        // The labels cover the button, but plain labels ignore mouse presses, so these pass on to
        // the button as their parent.
        fillStatusRow(this, row, parent->palette());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const bool hovered = underMouse();
        if (!hasFocus() && !hovered && !isDown()) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::WindowText);
        // Pressed wins over hovered. With keyboard focus alone the fill is fully transparent and
        // just the outline shows.
        fill.setAlphaF(isDown() ? 0.16f : hovered ? 0.08f : 0.0f);
        painter.setBrush(fill);
        painter.setPen(hasFocus() ? QPen(palette().color(QPalette::Highlight), 2) : Qt::NoPen);
        // The pen is 2 wide and centred on the path, so it reaches 1 pixel to either side; the
        // inset of 1 keeps it inside the button.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }

    // QAbstractButton handles Space itself, pressing on key down and clicking on release. Return
    // and Enter are added here, and click() does nothing on a disabled button.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }
};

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

// Sets what stays the same for the button's life. Titles, icons and the enabled state come from
// updateControls() at each rebuild.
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
    setAccessibleName(qText(Catalogue::tr("Codex weekly limit")));
    setFixedWidth(contentWidth);

    // Header, rows and the last error scroll when the screen is too short for them; the controls
    // below them stay in view.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("statusScrollArea"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The body takes the viewport's width, so its labels wrap to the window; with the horizontal
    // bar off there is no sideways scrolling.
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    body_ = new QWidget(scroll_);
    bodyColumn_ = new QVBoxLayout(body_);
    bodyColumn_->setContentsMargins(kPadding, kPadding, kPadding, 0);
    bodyColumn_->setSpacing(kColumnSpacing);
    // setWidget() turns on the body's background fill, so switching that fill off has to come
    // after this call.
    scroll_->setWidget(body_);
    // The scroll area fills what it holds; the window paints the one background and its border.
    body_->setAutoFillBackground(false);
    column->addWidget(scroll_, 1);

    // Under the header, above the rows; shown while a reading is on display.
    chart_ = new WeekChartWidget(body_);
    bodyColumn_->addWidget(chart_);

    lastError_ = new WrappingLabel(body_);
    lastError_->setObjectName(qText(StatusPopoverModel::lastErrorIdentifier));
    lastError_->setFont(pixelFont(font(), kCaptionFontSize, QFont::Normal));
    bodyColumn_->addWidget(lastError_);

    controls_ = new QWidget(this);
    auto* controls = new QHBoxLayout(controls_);
    // The body column has no bottom margin, so the gap above the buttons is made here: 14 + 2 =
    // 16.
    controls->setContentsMargins(kPadding, kColumnSpacing + kControlsTopPadding, kPadding,
                                 kPadding);
    controls->setSpacing(kControlsSpacing);
    // A first model, made early because the buttons take their identifiers and labels from it; the
    // rebuild() at the end replaces it.
    model_.emplace(monitor_, updater_, now_());
    refresh_ = controlButton(model_->refreshButton, controls_, QFont::Medium);
    checkForUpdates_ = controlButton(model_->checkForUpdatesButton, controls_, QFont::DemiBold);
    checkForUpdates_->setToolTip(qText(Catalogue::tr("Check for Updates")));
    quit_ = controlButton(model_->quitButton, controls_, QFont::Medium);
    controls->addWidget(refresh_);
    controls->addWidget(checkForUpdates_);
    controls->addStretch(1);
    controls->addWidget(quit_);
    column->addWidget(controls_);
    connect(refresh_, &QPushButton::clicked, this, &StatusPopoverWindow::refreshRequested);
    connect(checkForUpdates_, &QPushButton::clicked, this,
            &StatusPopoverWindow::checkForUpdatesRequested);
    connect(quit_, &QPushButton::clicked, this, &StatusPopoverWindow::quitRequested);

    // Belongs to no layout: resizeEvent() puts it in its corner, above the scroll area.
    info_ = new QToolButton(this);
    info_->setObjectName(QString::fromStdString(model_->infoButton.identifier));
    info_->setAccessibleName(QString::fromStdString(model_->infoButton.accessibilityLabel));
    info_->setToolTip(QString::fromStdString(model_->infoButton.help));
    info_->setAutoRaise(true);
    info_->setFixedSize(kInfoFrame, kInfoFrame);
    info_->setIconSize(QSize(kInfoSymbol, kInfoSymbol));
    info_->setFocusPolicy(Qt::TabFocus);
    // rebuildHeader() makes the same test to keep room for the button; the two must agree or the
    // header text could run under it.
    info_->setVisible(!projectUrl_.isEmpty());
    // Reads openUrl_ at the click, so an opener set later is used without connecting again.
    connect(info_, &QToolButton::clicked, this, [this] { openUrl_(QUrl(projectUrl_)); });

    // What the popover says turns over at a reset ("resets" becomes "reset", a block ends) and at
    // midnight ("tomorrow" becomes "today"): one shot to the next of them while it is open.
    turnover_ = new QTimer(this);
    turnover_->setObjectName(QStringLiteral("popoverTurnover"));
    turnover_->setSingleShot(true);
    // Qt's default coarse timer may be off by 5%, which over a 24-hour wait is 72 minutes.
    turnover_->setTimerType(Qt::PreciseTimer);
    connect(turnover_, &QTimer::timeout, this, &StatusPopoverWindow::rebuild);

    rebuild();
}

StatusPopoverWindow::~StatusPopoverWindow() = default;

QString StatusPopoverWindow::buildProjectUrl() {
    // QStringLiteral works at compile time, so the macro must expand to a string literal and not
    // to a variable or a call.
    return QStringLiteral(TALLYGLASS_PROJECT_URL);
}

// Both views are stored before the one rebuild, so the model does not mix an old view with a new
// one.
void StatusPopoverWindow::setViews(const MonitorView& monitor, const UpdaterView& updater) {
    monitor_ = monitor;
    updater_ = updater;
    rebuild();
}

// The clock is called at once by rebuild(), which also sets the timer against it. An empty
// function would throw there.
void StatusPopoverWindow::setClock(std::function<Instant()> now) {
    now_ = std::move(now);
    rebuild();
}

void StatusPopoverWindow::setUrlOpener(std::function<void(const QUrl&)> open) {
    openUrl_ = std::move(open);
}

void StatusPopoverWindow::setAvailableSize(QSize size) {
    // An empty size, with a width or height of 0 or less, makes fitSize() ask the screen instead.
    available_ = size;
    fitSize();
}

// Fits before answering, so a caller can work out a position while the popover is still hidden.
QSize StatusPopoverWindow::contentSize() {
    fitSize();
    return size();
}

// FittingLabel declares no Q_OBJECT, so findChildren() cannot pick it out; all labels are fetched
// and the cast sorts them.
std::vector<StatusPopoverWindow::TextFit> StatusPopoverWindow::textFits() const {
    std::vector<TextFit> fits;
    for (const QLabel* widget : findChildren<QLabel*>()) {
        const auto* label = dynamic_cast<const FittingLabel*>(widget);
        // isVisibleTo() asks whether the label would show if the popover did, so the list is also
        // filled while the popover is hidden.
        if (!label || !label->isVisibleTo(this)) {
            continue;
        }
        const auto fit = label->fit();
        fits.push_back({label->objectName(), label->text(), fit.scale,
                        static_cast<int>(fit.lines.size()), fit.elided,
                        label->mapTo(this, QPoint(0, 0)).y()});
    }
    std::sort(fits.begin(), fits.end(),
              [](const TextFit& a, const TextFit& b) { return a.top < b.top; });
    return fits;
}

// Showing the popover does not rebuild it, and the timer rests while it is hidden, so a caller can
// use this to bring the text up to date before opening.
void StatusPopoverWindow::updateForNow() {
    rebuild();
}

void StatusPopoverWindow::showAt(QPoint origin) {
    // Moved before it is shown, so it does not appear at its old place first.
    move(origin);
    show();
    raise();
    activateWindow();
}

void StatusPopoverWindow::dismiss() {
    close();
    // Has to follow close(), whose hide event starts this timer. Cleared, it makes closedJustNow()
    // false, so the popover may open again at once.
    sinceHidden_.invalidate();
}

bool StatusPopoverWindow::closedJustNow() const {
    // The timer is invalid until the first hide, and then the answer is false. After a hide, 299
    // ms still counts as just now and 300 ms does not.
    return sinceHidden_.isValid() && sinceHidden_.elapsed() < kReopenGuardMs;
}

// The earlier of the next local midnight and the next reset. At 22:00 a reset at 23:30 wins, while
// one at 01:00 gives way to midnight. With neither there is no value and no timer is started.
std::optional<Instant> StatusPopoverWindow::nextTurnover() const {
    const Instant now = now_();
    std::optional<Instant> next = DisplayFormatters::nextLocalMidnight(now);
    if (const auto& snapshot = monitor_.state.snapshot()) {
        if (const auto reset = nextResetAfter(*snapshot, now); reset && (!next || *reset < *next)) {
            next = reset;
        }
    }
    return next;
}

void StatusPopoverWindow::armTurnover() {
    if (!turnover_) {
        return;  // still being made
    }
    turnover_->stop();
    // A rebuild while hidden sets no timer; showEvent() does so once the popover is open.
    if (!isVisible()) {
        return;
    }
    if (const auto next = nextTurnover()) {
        // A day at most away; a timer that fires a little early finds the moment not yet come
        // and is set again for the rest.
        const double milliseconds = std::ceil((*next - now_()).count() * 1000);
        // A moment already past gives 0 and fires on the next turn of the event loop. The cap of
        // 172,800,000 ms lies well below the largest int, so the cast cannot overflow.
        turnover_->start(static_cast<int>(std::clamp(milliseconds, 0.0, 48.0 * 3600 * 1000)));
    }
}

void StatusPopoverWindow::rebuild() {
    model_.emplace(monitor_, updater_, now_());
    // Holds back painting while header and rows are deleted and made again, so no half-built
    // popover is seen.
    setUpdatesEnabled(false);
    // The order matters: rebuildRows() finds its places in the column from the new header and the
    // chart.
    rebuildHeader();
    updateChart();
    rebuildRows();
    if (model_->lastError) {
        lastError_->setText(QString::fromStdString(*model_->lastError));
        lastError_->setAccessibleName(lastError_->text());
    }
    // Repeated on each rebuild because the label outlives a theme change and its own palette would
    // keep the old red.
    setTextColor(lastError_, TrayColors::popover(PopoverColor::red, palette()));
    lastError_->setVisible(model_->lastError.has_value());
    updateControls();
    setUpdatesEnabled(true);
    // Comes after the chart and the error line are shown or hidden, since hidden widgets take no
    // room in the layout and the height depends on them.
    fitSize();
    update();
    armTurnover();
}

void StatusPopoverWindow::rebuildHeader() {
    // Deleted at once and not later: the widget leaves the column straight away, so the measuring
    // that follows does not count two headers. The first time the pointer is null, which delete
    // accepts.
    delete header_;
    header_ = new QWidget(body_);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, kHeaderBottomPadding);
    row->setSpacing(kHeaderSpacing);
    const PopoverHeader& model = model_->header;
    const QPalette& colors = palette();

    if (model.showsRing) {
        auto* ring = new LimitRingWidget(header_);
        ring->setPercent(model.ringPercent);
        ring->setTint(model.ringTint, model.blocked);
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
    // A wide desktop font widens the popover for them, else shrinks them a little, else wraps
    // them. The percentage is short and is never cut.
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
    // Replaces the primary colour textLabel() gave the percentage, and is the only colouring the
    // other title gets.
    setTextColor(title, TrayColors::popover(model.titleColor, colors));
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
    if (!projectUrl_.isEmpty()) {
        // The column's padding of 18 plus this 24 stops the text 42 pixels from the right edge,
        // just where the info button begins (18 + 24).
        row->addSpacing(kInfoReserve);
    }
    bodyColumn_->insertWidget(0, header_);
    // A layout shows new children of a visible window only on a later turn; the height is
    // measured now.
    header_->setVisible(true);
}

void StatusPopoverWindow::updateChart() {
    chart_->setView(monitor_, now_());
    // hasChart() is asked after setView(), as the answer depends on the view just given. Hidden,
    // the chart leaves no gap in the column.
    chart_->setVisible(chart_->hasChart());
}

void StatusPopoverWindow::rebuildRows() {
    delete lead_;
    // A lead line is made only in the blocked case. Without the reset, the next rebuild would
    // delete the same widget twice.
    lead_ = nullptr;
    delete rows_;
    rows_ = new QWidget(body_);
    auto* column = new QVBoxLayout(rows_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // A copy, because the lead row is taken out of it below; the model keeps its full list.
    auto quota = model_->quotaRows;
    // Relies on the model putting the blocked line first among the quota rows. Of three rows, one
    // moves up to the lead and two stay here, so it is not shown twice.
    if (model_->block && !quota.empty()) {
        // The line that says Codex is blocked sits right under the figure it qualifies, above
        // the chart.
        lead_ = statusRow(quota.front(), body_);
        quota.erase(quota.begin());
        bodyColumn_->insertWidget(bodyColumn_->indexOf(header_) + 1, lead_);
        lead_->setVisible(true);
    }
    auto* quotaGroup = new QWidget(rows_);
    auto* quotaColumn = new QVBoxLayout(quotaGroup);
    quotaColumn->setContentsMargins(0, 0, 0, 0);
    quotaColumn->setSpacing(kQuotaGroupSpacing);
    for (const auto& row : quota) {
        // The row with this identifier stands for the further limits: once opened, their rows take
        // its place; until then it is a button.
        if (row.identifier != StatusPopoverModel::moreLimitsIdentifier) {
            quotaColumn->addWidget(statusRow(row, quotaGroup));
        } else if (limitsOpen_) {
            for (const auto& more : model_->moreLimitRows) {
                quotaColumn->addWidget(statusRow(more, quotaGroup));
            }
        } else {
            auto* more = new RowButton(row, quotaGroup);
            // Queued: the rows are made again without the button, which must not be deleted
            // while it delivers its own click.
            connect(more, &QAbstractButton::clicked, this, &StatusPopoverWindow::openMoreLimits,
                    Qt::QueuedConnection);
            quotaColumn->addWidget(more);
            // Made after the controls, it is reached before them, as it is drawn.
            setTabOrder(more, refresh_);
            // setTabOrder() puts its second widget right after its first, so the pairs have to be
            // set in this order to form one chain.
            setTabOrder(refresh_, checkForUpdates_);
            setTabOrder(checkForUpdates_, quit_);
            setTabOrder(quit_, info_);
        }
    }
    column->addWidget(quotaGroup);

    auto* divider = new QWidget(rows_);
    auto* dividerLayout = new QHBoxLayout(divider);
    dividerLayout->setContentsMargins(kDividerIndent, kDividerSpace, 0, kDividerSpace);
    auto* line = new QWidget(divider);
    line->setObjectName(QStringLiteral("statusDivider"));
    line->setFixedHeight(1);
    // The line has no drawing of its own: it is a widget one pixel high, filled with its Window
    // colour, which is set just below.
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
    // After the header, the lead line and the chart.
    bodyColumn_->insertWidget(bodyColumn_->indexOf(chart_) + 1, rows_);
    rows_->setVisible(true);
}

void StatusPopoverWindow::updateControls() {
    // The icons are pixmaps with colour and pixel ratio fixed in them, so they are made anew at
    // each rebuild.
    const qreal ratio = devicePixelRatioF();
    const QPalette& colors = palette();
    refresh_->setText(QString::fromStdString(model_->refreshButton.title));
    constexpr int refreshSymbol = kControlFontSize + 2;
    constexpr int symbolLeading = 2;
    constexpr int symbolTrailing = 4;
    refresh_->setIcon(tintedIcon(model_->refreshButton.symbol, refreshSymbol, colors, ratio,
                                 symbolLeading, symbolTrailing));
    // 15 + 2 + 4 = 21 wide, the same as the framed pixmap. A smaller icon size would make Qt
    // shrink the symbol.
    refresh_->setIconSize(QSize(refreshSymbol + symbolLeading + symbolTrailing, refreshSymbol));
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

void StatusPopoverWindow::fitSize() {
    // Applies pending layout changes now, so the hints below already count the widgets just added,
    // removed or hidden.
    bodyColumn_->activate();
    // Without a screen told, the one the popover is on (or the primary one).
    QSize space = available_;
    if (space.isEmpty()) {
        if (const QScreen* shown = screen()) {
            space = shown->availableGeometry().size();
        }
    }
    // The wider of body and controls decides. Each hint includes its own padding, and the labels
    // report their text at full size.
    const int natural = std::max(body_->sizeHint().width(), controls_->sizeHint().width());
    // The width has to be settled before the height, since the labels wrap according to it. The
    // scroll area has no frame and no margins, so the body gets the full window width.
    const int width = static_cast<int>(PopoverFit::width(natural, space.width()));
    const int bodyHeight =
        body_->hasHeightForWidth() ? body_->heightForWidth(width) : body_->sizeHint().height();
    const int controlsHeight = controls_->sizeHint().height();
    const auto height = PopoverFit::height(bodyHeight, controlsHeight, space.height());
    // The bar is ruled out when everything fits; if one appeared, it would take width from the
    // text and could wrap it further.
    scroll_->setVerticalScrollBarPolicy(height.scrolls ? Qt::ScrollBarAsNeeded
                                                       : Qt::ScrollBarAlwaysOff);
    // Fixes the minimum and maximum size together. On an open popover a new height leads through
    // resizeEvent() to contentResized().
    setFixedSize(width, static_cast<int>(height.window));
}

void StatusPopoverWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.18f);
    painter.setPen(border);
    // drawRect() with a one-pixel pen reaches one pixel beyond the given width and height. For a
    // window 100 wide, a width of 99 puts the right border in column 99, the last one visible.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void StatusPopoverWindow::openMoreLimits() {
    // Set before rebuild(), because rebuildRows() reads it to choose between the button and the
    // rows. It holds across later rebuilds until the popover is hidden.
    limitsOpen_ = true;
    // The button goes with the rows it opened; the keyboard stays in the popover.
    setFocus(Qt::OtherFocusReason);
    rebuild();
}

void StatusPopoverWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    armTurnover();
}

void StatusPopoverWindow::hideEvent(QHideEvent* event) {
    turnover_->stop();
    // Opened again, it starts from its usual length.
    limitsOpen_ = false;
    // Starts at each hide, whatever the cause, and closedJustNow() measures from here; dismiss()
    // clears it again afterwards.
    sinceHidden_.start();
    QWidget::hideEvent(event);
}

void StatusPopoverWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Measured from the right edge, so the button follows a wider popover: at a width of 340 its
    // left edge is at 340 - 18 - 24 = 298.
    info_->move(width() - kInfoTrailing - kInfoFrame, kInfoTop);
    info_->raise();
    // A change of width alone is not announced. Listeners that place the popover by its height are
    // called only when that changes.
    if (event->oldSize().height() != event->size().height()) {
        emit contentResized();
    }
}

void StatusPopoverWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The check on model_ skips palette changes that arrive in the constructor before there is a
    // model. A rebuild is needed because the colours are fixed in the pixmaps and in the labels'
    // own palettes.
    if (event->type() == QEvent::PaletteChange && model_) {
        rebuild();
    }
}

}  // namespace tallyglass
