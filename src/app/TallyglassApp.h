#pragma once

#include <memory>

#include <QObject>

#include "autostart/StartAtLoginMenu.h"
#include "monitor/LimitMonitor.h"
#include "tray/StatusTrayIcon.h"
#include "tray/TrayHostWatcher.h"
#include "tray/ViewBridge.h"

namespace spdlog {
class logger;
}

namespace tallyglass {

// The program's one scene: the tray item with its context menu and the popover, bound to the
// monitor's views through the bridge. GUI thread only.
class TallyglassApp final : public QObject {
    Q_OBJECT

public:
    explicit TallyglassApp(StatusTrayIcon::GlyphPainter painter, QObject* parent = nullptr);
    ~TallyglassApp() override;

    // The launch steps, once the event loop runs: accessory policy, the monitor started, the
    // tray item's frame captured on a later turn of the loop.
    void applicationDidFinishLaunching();

private:
    void render();
    void showTrayItem();
    void showStartAtLogin();

    LimitMonitor& monitor_;
    std::shared_ptr<spdlog::logger> logger_;
    ViewBridge bridge_;
    StatusTrayIcon icon_;
    StartAtLoginMenu startAtLogin_;
    TrayHostWatcher hosts_;
};

}  // namespace tallyglass
