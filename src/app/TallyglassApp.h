#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPalette>

#include "autostart/StartAtLoginMenu.h"
#include "monitor/Application.h"
#include "monitor/LimitMonitor.h"
#include "tray/DesktopNotice.h"
#include "tray/DesktopStyleWatcher.h"
#include "tray/MenuBarLimitGlyphImage.h"
#include "tray/NoTrayFallback.h"
#include "tray/PopoverAnchorController.h"
#include "tray/StatusPopoverWindow.h"
#include "tray/StatusTrayIcon.h"
#include "tray/TrayHostWatcher.h"
#include "tray/TrayTheme.h"
#include "tray/ViewBridge.h"
#include "update/AppUpdater.h"

namespace spdlog {
class logger;
}

namespace tallyglass {

// The program's one scene: the tray item with its context menu and the popover, bound to the
// monitor's views through the bridge; clicks and controls only queue work on the monitor.
// GUI thread only.
class TallyglassApp final : public QObject {
    Q_OBJECT

public:
    // The scene of the caller's monitor, updater and application, which outlive it (the tray
    // program passes its process-wide ones). themeOverride: --tray-theme or
    // TALLYGLASS_TRAY_THEME, when given.
    TallyglassApp(LimitMonitor& monitor, AppUpdater& updater, Application& application,
                  std::optional<TrayTheme> themeOverride, QObject* parent = nullptr);
    ~TallyglassApp() override;

    // The launch steps, once the event loop runs: accessory policy, the monitor started, the
    // tray item's frame captured on a later turn of the loop.
    void applicationDidFinishLaunching();

    // A second launch asked to be shown: the popover by the tray icon, or the window where there
    // is no tray.
    void showRequested();

    StatusTrayIcon& trayIcon() { return icon_; }
    NoTrayFallback& noTrayFallback() { return fallback_; }
    // Built on the first opening (until then nothing pays for its fonts, symbols and date
    // formatters); null before.
    StatusPopoverWindow* popover() { return popover_.get(); }

signals:
    void popoverCreated(StatusPopoverWindow& popover);

private:
    void render();
    void showLabel();
    void showTrayItem();
    void togglePopover();
    // Opens the popover by the icon; an open one stays open.
    void showPopover();
    void connectControls(StatusPopoverWindow& window);
    // The popover's (and the window's and menu's) colours: the desktop's where it states them.
    void applyDesktopColors();
    void captureStatusItemLater();
    void createPopover();
    void showStartAtLogin();

    LimitMonitor& monitor_;
    AppUpdater& updater_;
    Application& application_;
    std::shared_ptr<spdlog::logger> logger_;
    ViewBridge bridge_;
    ObservationHandle updaterObservation_;
    TrayThemeSource theme_;
    DesktopStyleWatcher desktop_;
    QPalette toolkitPalette_;
    bool paletteSet_ = false;
    MenuBarLimitGlyphImage::IconCache icons_;
    StatusTrayIcon icon_;
    std::unique_ptr<StatusPopoverWindow> popover_;
    std::unique_ptr<PopoverAnchorController> anchor_;
    QRect capturedIcon_;
    StartAtLoginMenu startAtLogin_;
    DBusDesktopNoticePoster notices_;
    NoTrayFallback fallback_;
    TrayHostWatcher hosts_;
};

}  // namespace tallyglass
