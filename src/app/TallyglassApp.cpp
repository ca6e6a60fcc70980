#include "app/TallyglassApp.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QTimer>

#include <boost/asio/post.hpp>

#include "app/LauncherPath.h"
#include "support/Logging.h"
#include "tray/MenuBarLimitGlyphImage.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {
namespace {

std::string environmentValue(const char* name) {
    const auto& environment = processEnvironment();
    const auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
}

}  // namespace

TallyglassApp::TallyglassApp(LimitMonitor& monitor, AppUpdater& updater, Application& application,
                             std::optional<TrayTheme> themeOverride, QObject* parent)
    : QObject(parent),
      monitor_(monitor),
      updater_(updater),
      application_(application),
      logger_(logger("Tray")),
      theme_(themeOverride),
      desktop_(environmentValue("XDG_CURRENT_DESKTOP"),
               configFolder(environmentValue("XDG_CONFIG_HOME"), environmentValue("HOME"))),
      icon_([this](const MenuBarStatusLabelModel& label) {
          return icons_.icon(label, theme_.style(), qGuiApp->devicePixelRatio());
      }),
      startAtLogin_(StartAtLoginMenu::forEnvironment(processEnvironment(), launcherPath())),
      fallback_(notices_, environmentValue("XDG_CURRENT_DESKTOP")) {
    connect(&bridge_, &ViewBridge::viewsChanged, this, &TallyglassApp::render);
    updaterObservation_ = updater_.observe(
        [bridge = &bridge_](const UpdaterView& view) { bridge->publishUpdaterView(view); });
    connect(&theme_, &TrayThemeSource::styleChanged, this, [this] { icon_.redraw(); });
    connect(&icon_, &StatusTrayIcon::rewordDue, this, &TallyglassApp::showLabel);
    toolkitPalette_ = QApplication::palette();
    connect(&desktop_, &DesktopStyleWatcher::styleChanged, this, [this] {
        theme_.setDesktopPanel(desktop_.style().panel);
        applyDesktopColors();
    });
    connect(&theme_, &TrayThemeSource::portalSchemeChanged, this,
            &TallyglassApp::applyDesktopColors);
    desktop_.start();

    // Controls only queue work on the monitor's strand; the updater lives on this thread.
    connect(&icon_, &StatusTrayIcon::activated, this, &TallyglassApp::togglePopover);
    connect(&icon_, &StatusTrayIcon::openRequested, this, &TallyglassApp::showPopover);
    connect(&icon_, &StatusTrayIcon::refreshRequested, this, [this] { monitor_.refreshNow(); });
    connect(&icon_, &StatusTrayIcon::checkForUpdatesRequested, this,
            [this] { updater_.checkForUpdates(); });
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
    // A new tray (the panel restarted, another one took over) may sit on another background.
    connect(&hosts_, &TrayHostWatcher::hostAvailable, &theme_, &TrayThemeSource::panelChanged);
    connect(&hosts_, &TrayHostWatcher::hostAvailable, &fallback_, &NoTrayFallback::hostAvailable);
    connect(&hosts_, &TrayHostWatcher::noHost, this, [this] {
        logger_->info("No system tray yet; the icon appears when a tray starts");
        fallback_.noHost();
    });
    connect(&fallback_, &NoTrayFallback::windowCreated, this, [this](StatusPopoverWindow& window) {
        window.setViews(bridge_.monitorView(), bridge_.updaterView());
        connectControls(window);
    });
    render();
    showStartAtLogin();
}

TallyglassApp::~TallyglassApp() = default;

void TallyglassApp::applicationDidFinishLaunching() {
    // Monitor-thread state: set on its strand, as the monitor's own calls are.
    boost::asio::post(monitor_.executor(), [&application = application_] {
        application.setActivationPolicy(Application::ActivationPolicy::accessory);
    });
    monitor_.start();
    hosts_.start();
    captureStatusItemLater();
}

void TallyglassApp::render() {
    const auto& monitor = bridge_.monitorView();
    const auto& updater = bridge_.updaterView();
    showLabel();
    const auto controls = StatusPopoverModel::controls(monitor, updater);
    icon_.setControls(controls.refresh, controls.checkForUpdates, controls.quit);
    if (popover_) {
        popover_->setViews(monitor, updater);
    }
    if (auto* window = fallback_.window()) {
        window->setViews(monitor, updater);
    }
}

void TallyglassApp::applyDesktopColors() {
    const bool toolkitIsLight = toolkitPalette_.color(QPalette::Window).lightnessF() >= 0.5;
    const auto colors = popoverColors(desktop_.style(), theme_.portalScheme(), toolkitIsLight);
    if (colors) {
        QApplication::setPalette(paletteOf(*colors));
        paletteSet_ = true;
    } else if (paletteSet_) {
        QApplication::setPalette(toolkitPalette_);
        paletteSet_ = false;
    }
}

void TallyglassApp::showLabel() {
    // Worded at the present, and again whenever the words would change by the clock alone.
    const auto& monitor = bridge_.monitorView();
    const Instant now = currentInstant();
    icon_.setLabel(MenuBarStatusLabelModel(monitor, now));
    icon_.rewordAt(nextToolTipChange(monitor, now), now);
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
    theme_.watchIcon([this] { return icon_.geometry(); });
    logger_->info("Tray icon shown");
    captureStatusItemLater();
}

void TallyglassApp::togglePopover() {
    // A StatusNotifierItem host gives no geometry: the pointer at activation stands for the item
    // (on Wayland the compositor places the popup wherever it likes).
    const QRect icon = icon_.geometry();
    const QPoint pointer = QCursor::pos();
    const QRect screen =
        PopoverAnchorController::availableGeometryAt(icon.isEmpty() ? pointer : icon.center());
    if (!popover_) {
        createPopover();
    }
    anchor_->toggle(icon, pointer, screen);
}

void TallyglassApp::showPopover() {
    if (popover_ && popover_->isVisible()) {
        popover_->raise();
        popover_->activateWindow();
        return;
    }
    togglePopover();
}

void TallyglassApp::showRequested() {
    if (icon_.isShown()) {
        showPopover();
    } else {
        fallback_.showWindow();
    }
}

void TallyglassApp::createPopover() {
    popover_ = std::make_unique<StatusPopoverWindow>();
    // What a Wayland compositor's window rules match (with the app id, the desktop file name).
    popover_->setWindowTitle(QStringLiteral("Tallyglass"));
    anchor_ = std::make_unique<PopoverAnchorController>(*popover_);
    anchor_->captureStatusItem(capturedIcon_);
    popover_->setViews(bridge_.monitorView(), bridge_.updaterView());
    connectControls(*popover_);
    emit popoverCreated(*popover_);
}

void TallyglassApp::connectControls(StatusPopoverWindow& window) {
    connect(&window, &StatusPopoverWindow::refreshRequested, this,
            [this] { monitor_.refreshNow(); });
    connect(&window, &StatusPopoverWindow::checkForUpdatesRequested, this,
            [this] { updater_.checkForUpdates(); });
    connect(&window, &StatusPopoverWindow::quitRequested, this, [this, &window] {
        window.dismiss();
        monitor_.quit();
    });
}

void TallyglassApp::captureStatusItemLater() {
    // The host docks the icon on a later turn of the loop, so its frame is known only then.
    QTimer::singleShot(0, this, [this] {
        const QRect geometry = icon_.geometry();
        if (geometry.isEmpty()) {
            return;
        }
        capturedIcon_ = geometry;
        logger("PopoverAnchor")
            ->info("Captured status item left edge {:f}", static_cast<double>(geometry.x()));
    });
}

}  // namespace tallyglass
