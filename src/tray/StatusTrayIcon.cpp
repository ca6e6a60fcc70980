#include "tray/StatusTrayIcon.h"

#include <algorithm>
#include <limits>

#include "text/Catalogue.h"
#include "tray/MenuBarLimitGlyphImage.h"

namespace tallyglass {

namespace {

// Falls back to the accessibility label when the title is empty, so the menu entry is not blank.
void applyButton(QAction& action, const PopoverButton& button) {
    // Symbol-only buttons of the popover (Check for Updates) need their label as menu text.
    action.setText(
        QString::fromStdString(button.title.empty() ? button.accessibilityLabel : button.title));
    action.setEnabled(button.enabled);
    action.setObjectName(QString::fromStdString(button.identifier));
}

}  // namespace

StatusTrayIcon::StatusTrayIcon(GlyphPainter painter, QObject* parent)
    : QObject(parent),
      painter_(std::move(painter)),
      openAction_(menu_.addAction(QString::fromStdString(Catalogue::tr("Open Tallyglass")))),
      refreshAction_(menu_.addAction(QString::fromStdString(Catalogue::tr("Refresh")))),
      checkForUpdatesAction_(
          menu_.addAction(QString::fromStdString(Catalogue::tr("Check for Updates")))),
      startAtLoginAction_(menu_.addAction(QString::fromStdString(Catalogue::tr("Start at Login")))),
      startAtLoginNote_(menu_.addAction(QString())),
      quitAction_(menu_.addAction(QString::fromStdString(Catalogue::tr("Quit")))) {
    // Hosts that open the menu on a left click (GNOME's AppIndicator extension calls Activate only
    // on a double click) still reach the popover in one click: it is the menu's first item.
    openAction_->setObjectName(QStringLiteral("openPopoverButton"));
    menu_.setDefaultAction(openAction_);
    menu_.insertSeparator(refreshAction_);
    menu_.insertSeparator(startAtLoginAction_);
    menu_.insertSeparator(quitAction_);
    checkForUpdatesAction_->setEnabled(false);
    startAtLoginAction_->setCheckable(true);
    startAtLoginAction_->setObjectName(QStringLiteral("startAtLoginButton"));
    startAtLoginNote_->setObjectName(QStringLiteral("startAtLoginNoteValue"));
    startAtLoginNote_->setEnabled(false);
    startAtLoginNote_->setVisible(false);
    connect(startAtLoginAction_, &QAction::triggered, this, &StatusTrayIcon::startAtLoginToggled);
    connect(&menu_, &QMenu::aboutToShow, this, &StatusTrayIcon::menuAboutToShow);
    connect(openAction_, &QAction::triggered, this, &StatusTrayIcon::openRequested);
    connect(refreshAction_, &QAction::triggered, this, &StatusTrayIcon::refreshRequested);
    connect(checkForUpdatesAction_, &QAction::triggered, this,
            &StatusTrayIcon::checkForUpdatesRequested);
    connect(quitAction_, &QAction::triggered, this, &StatusTrayIcon::quitRequested);
    // Coarse timers may fire 5 % of the interval late: hours before a reset days away.
    reword_.setSingleShot(true);
    reword_.setTimerType(Qt::PreciseTimer);
    connect(&reword_, &QTimer::timeout, this, &StatusTrayIcon::rewordDue);
}

StatusTrayIcon::~StatusTrayIcon() = default;

void StatusTrayIcon::setLabel(const MenuBarStatusLabelModel& label) {
    // An empty label_ never equals a label, so the first call always gets through.
    if (label_ == label) {
        return;
    }
    label_ = label;
    applyLabel();
}

// Skips the equality check in setLabel(), which would drop a repaint of an unchanged label.
void StatusTrayIcon::redraw() {
    applyLabel();
}

void StatusTrayIcon::rewordAt(std::optional<Instant> at, Instant now) {
    reword_.stop();
    if (!at) {
        return;
    }
    // A little after the moment, so that it has passed by the clock the label is worded at.
    constexpr double kSlackMs = 250;
    constexpr double kLongestMs = std::numeric_limits<int>::max();
    const double wait = std::clamp((*at - now).count() * 1000 + kSlackMs, 0.0, kLongestMs);
    reword_.start(static_cast<int>(wait));
}

void StatusTrayIcon::setControls(const PopoverButton& refresh, const PopoverButton& checkForUpdates,
                                 const PopoverButton& quit) {
    applyButton(*refreshAction_, refresh);
    applyButton(*checkForUpdatesAction_, checkForUpdates);
    applyButton(*quitAction_, quit);
}

void StatusTrayIcon::setStartAtLogin(bool checked, bool enabled, const QString& note) {
    startAtLoginAction_->setChecked(checked);
    startAtLoginAction_->setEnabled(enabled);
    startAtLoginNote_->setText(note);
    startAtLoginNote_->setVisible(!note.isEmpty());
}

void StatusTrayIcon::show() {
    if (icon_) {
        return;
    }
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setContextMenu(&menu_);
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A middle click is the host's SecondaryActivate.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick) {
                    emit activated();
                }
            });
    applyLabel();
    icon_->show();
}

QRect StatusTrayIcon::geometry() const {
    return icon_ ? icon_->geometry() : QRect();
}

void StatusTrayIcon::applyLabel() {
    if (!icon_ || !label_) {
        return;
    }
    icon_->setIcon(painter_(*label_));
    icon_->setToolTip(MenuBarLimitGlyphImage::accessibleText(*label_));
}

}  // namespace tallyglass
