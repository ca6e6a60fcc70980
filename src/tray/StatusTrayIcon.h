#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include "support/Instant.h"
#include "ui/MenuBarLimitPresentation.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {

// The tray item: the glyph of one label model with its tooltip, the context menu with Open
// Tallyglass (its default item), Refresh, Check for Updates, Start at Login and Quit, and the
// clicks. It decides nothing: its owner maps the views onto it. GUI thread only.
class StatusTrayIcon final : public QObject {
    Q_OBJECT

public:
    // Draws the glyph for a label model at every size a host may ask for.
    using GlyphPainter = std::function<QIcon(const MenuBarStatusLabelModel&)>;

    explicit StatusTrayIcon(GlyphPainter painter, QObject* parent = nullptr);
    ~StatusTrayIcon() override;

    // Redraws when the label differs from the one shown.
    void setLabel(const MenuBarStatusLabelModel& label);
    // Redraws the current label (the panel's colours changed).
    void redraw();
    // Emits rewordDue once at `at` (a moment of the wall clock, now being the present), when the
    // label's words change by the clock alone; nothing for none. Replaces the moment set before.
    void rewordAt(std::optional<Instant> at, Instant now);
    // The menu's controls take the popover's titles and enabled states.
    void setControls(const PopoverButton& refresh, const PopoverButton& checkForUpdates,
                     const PopoverButton& quit);
    // The checkable "Start at Login" item, and a note under it (a failure) unless note is empty.
    void setStartAtLogin(bool checked, bool enabled, const QString& note);

    // Puts the item into the tray. Only once a tray host exists: Qt decides between a
    // StatusNotifierItem and an XEmbed icon when the item is made, and never again.
    void show();
    bool isShown() const { return icon_ != nullptr; }
    // The item's frame on the screen where the host tells it (XEmbed); empty otherwise.
    QRect geometry() const;
    const std::optional<MenuBarStatusLabelModel>& label() const { return label_; }
    QMenu& menu() { return menu_; }

signals:
    // A left or middle click, or a host's Activate or SecondaryActivate.
    void activated();
    // The menu's Open Tallyglass: show the popover (never close it).
    void openRequested();
    void refreshRequested();
    void checkForUpdatesRequested();
    void quitRequested();
    // The user flipped "Start at Login"; checked is what was asked for.
    void startAtLoginToggled(bool checked);
    // The context menu is about to open: the time to read state the menu shows.
    void menuAboutToShow();
    // The moment given to rewordAt has come: the owner words the label again.
    void rewordDue();

private:
    void applyLabel();

    GlyphPainter painter_;
    std::optional<MenuBarStatusLabelModel> label_;
    QMenu menu_;
    QAction* openAction_;
    QAction* refreshAction_;
    QAction* checkForUpdatesAction_;
    QAction* startAtLoginAction_;
    QAction* startAtLoginNote_;
    QAction* quitAction_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QTimer reword_;
};

}  // namespace tallyglass
