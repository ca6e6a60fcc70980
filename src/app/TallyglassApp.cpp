#include "app/TallyglassApp.h"

#include <QTimer>

#include <boost/asio/post.hpp>

#include "app/AppServices.h"
#include "support/Logging.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {

TallyglassApp::TallyglassApp(StatusTrayIcon::GlyphPainter painter, QObject* parent)
    : QObject(parent),
      monitor_(AppServices::monitor()),
      logger_(logger("Tray")),
      icon_(std::move(painter)),
      startAtLogin_(StartAtLoginMenu::forEnvironment(processEnvironment())) {
    connect(&bridge_, &ViewBridge::viewsChanged, this, &TallyglassApp::render);
    // The updater publishes into the bridge here once it exists; until then its default view
    // stands and Check for Updates stays disabled.
    connect(&icon_, &StatusTrayIcon::refreshRequested, this, [this] { monitor_.refreshNow(); });
    connect(&icon_, &StatusTrayIcon::quitRequested, this, [this] { monitor_.quit(); });
    // The autostart entry is read each time the menu opens, so changes made elsewhere show.
    connect(&icon_, &StatusTrayIcon::menuAboutToShow, this, &TallyglassApp::showStartAtLogin);
    connect(&icon_, &StatusTrayIcon::startAtLoginToggled, this, [this](bool enabled) {
        if (const auto error = startAtLogin_.toggle(enabled); !error.empty()) {
            logger_->error("Start at Login failed: {}", error);
        }
        showStartAtLogin();
    });

    // Registered on the monitor's strand before start() is queued there, so the first view
    // the bridge sees is the idle one.
    boost::asio::post(monitor_.executor(), [this] {
        monitor_.addObserver(
            [bridge = &bridge_](const MonitorView& view) { bridge->publishMonitorView(view); });
    });

    connect(&hosts_, &TrayHostWatcher::hostAvailable, this, &TallyglassApp::showTrayItem);
    connect(&hosts_, &TrayHostWatcher::noHost, this,
            [this] { logger_->info("No system tray yet; the icon appears when a tray starts"); });
    render();
    showStartAtLogin();
}

TallyglassApp::~TallyglassApp() = default;

void TallyglassApp::applicationDidFinishLaunching() {
    AppServices::application().setActivationPolicy(Application::ActivationPolicy::accessory);
    monitor_.start();
    hosts_.start();
}

void TallyglassApp::render() {
    const auto& monitor = bridge_.monitorView();
    const auto& updater = bridge_.updaterView();
    icon_.setLabel(MenuBarStatusLabelModel(monitor.state, monitor.isRefreshing));
    const StatusPopoverModel model(monitor, updater, currentInstant());
    icon_.setControls(model.refreshButton, model.checkForUpdatesButton, model.quitButton);
}

void TallyglassApp::showStartAtLogin() {
    const StartAtLoginMenuItem item = startAtLogin_.item();
    icon_.setStartAtLogin(item.checked, item.enabled, QString::fromStdString(item.note));
}

void TallyglassApp::showTrayItem() {
    if (icon_.isShown()) {
        return;
    }
    icon_.show();
    logger_->info("Tray icon shown");
}

}  // namespace tallyglass
