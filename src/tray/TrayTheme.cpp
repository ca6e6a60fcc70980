/*
 * Works out whether the tray glyph should suit a light or a dark panel and emits styleChanged when
 * the answer changes. Evidence comes from an override, a theme set by setDesktopPanel, the
 * settings portal over D-Bus, and, where a probe exists, the tray's stated colours and the pixels
 * round the icon. It all gathers in panel_, and update() turns that into a style through
 * glyphStyle. Sampling starts once watchIcon has supplied the icon's geometry: window and screen
 * events start a short timer, whose timeout takes one sample. An override switches off both the
 * portal and the sampling.
 */
#include "tray/TrayTheme.h"

#include <cstdlib>

#include <xcb/xcb.h>

#include <QColor>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QScreen>

#include "support/Logging.h"

namespace tallyglass {
namespace {

constexpr auto kPortalService = "org.freedesktop.portal.Desktop";
constexpr auto kPortalPath = "/org/freedesktop/portal/desktop";
constexpr auto kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr auto kAppearance = "org.freedesktop.appearance";
constexpr auto kColorScheme = "color-scheme";
// The host settles the icon's place in a few configure events; sample once they stop.
constexpr int kSampleDelayMs = 150;
// How far outside the icon's frame the panel is read, in device pixels.
constexpr int kSampleDistance = 2;

// Read wraps the value in one more variant than ReadOne; unwrap whatever arrives.
QVariant unwrap(QVariant value) {
    // A uint 1 inside two variants takes two passes, a bare uint none, so replies and change
    // signals can share this. The exact type test makes sure that only a real QDBusVariant is
    // opened.
    while (value.canConvert<QDBusVariant>() &&
           value.metaType() == QMetaType::fromType<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

// xcb hands out replies from malloc that the caller must release with free, not delete.
template <typename Reply>
using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

// A failed request gives a null reply; the pointer is then empty and its deleter is not run.
template <typename Reply>
XcbReply<Reply> owned(Reply* reply) {
    return XcbReply<Reply>(reply, &std::free);
}

// A request that may fail (a window gone, a depth that cannot be read) takes its error here, so
// Qt does not log it as its own.
struct Failure {
    // Each Failure serves one request: a second error written through slot() would overwrite the
    // first, which would then never be freed. Freeing null, after a success, does nothing.
    xcb_generic_error_t* error = nullptr;
    ~Failure() { std::free(error); }
    xcb_generic_error_t** slot() { return &error; }
};

// Scales one colour channel of a pixel to 0..255, whatever its width. With mask 0xff0000 the shift
// is 16 and the maximum 255, so pixel 0x336699 gives 0x33; a ten-bit channel at its full 1023
// gives 1023 * 255 / 1023 = 255.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    // An empty mask has no lowest set bit, so the loop below would not end properly, and the
    // division would be by zero.
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) {
        ++shift;
    }
    const std::uint32_t maximum = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255u / maximum);
}

// Reads the panel through Qt's own X connection. Each question waits for the server's reply, so a
// sample costs several round trips on the calling thread.
class X11PanelProbe final : public PanelProbe {
public:
    X11PanelProbe(xcb_connection_t* connection, const xcb_screen_t* screen, int screenNumber)
        : connection_(connection), screen_(screen) {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber);
        trayAtom_ = atom(name);
        colorsAtom_ = atom("_NET_SYSTEM_TRAY_COLORS");
    }

    // The tray manager is whoever owns the tray selection of this screen, and its colours are a
    // property on that owner window. The owner is looked up anew each time, so a replaced or
    // restarted tray is followed.
    std::optional<Rgb> trayForeground() override {
        if (trayAtom_ == XCB_ATOM_NONE || colorsAtom_ == XCB_ATOM_NONE) {
            return std::nullopt;
        }
        const auto owner = owned(xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, trayAtom_), nullptr));
        if (!owner || owner->owner == XCB_WINDOW_NONE) {
            return std::nullopt;
        }
        // The owner may close between the two requests; the error then lands here and the answer
        // is simply none.
        Failure gone;
        const auto property = owned(xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, owner->owner, colorsAtom_, XCB_ATOM_CARDINAL, 0, 12),
            gone.slot()));
        // A property that is not set comes back with format 0, so this covers that as well as
        // values of another width.
        if (!property || property->format != 32) {
            return std::nullopt;
        }
        const auto* values =
            static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
        // The length is in bytes: twelve values arrive as 48, and 48 / 4 = 12. The span points
        // into the reply, which lives until the call below has returned.
        const auto count =
            static_cast<std::size_t>(xcb_get_property_value_length(property.get())) / 4;
        return trayColorsForeground(std::span(values, count));
    }

    // Returns up to four colours, fewer where a point is off the screen, over another window or
    // unreadable, and none for an empty frame.
    std::vector<Rgb> pixelsAround(const QRect& icon) override {
        std::vector<Rgb> samples;
        if (icon.isEmpty()) {
            return samples;
        }
        // Qt's frame is in logical pixels; the server's are device pixels.
        const qreal ratio = qGuiApp->devicePixelRatio();
        // QRect's right and bottom are the last pixel inside, hence the + 1 before scaling and the
        // - 1 after. At ratio 1.5 an icon with left 10 and width 22 has right 31, which becomes 15
        // to 47: 33 pixels, as 22 * 1.5 should be.
        const QRect frame(QPoint(qRound(icon.left() * ratio), qRound(icon.top() * ratio)),
                          QPoint(qRound((icon.right() + 1) * ratio) - 1,
                                 qRound((icon.bottom() + 1) * ratio) - 1));
        const QPoint centre = frame.center();
        // The window under the icon's centre stands for the tray; the other points are compared
        // with it.
        const auto tray = topLevelAt(centre);
        const QPoint points[] = {{frame.left() - kSampleDistance, centre.y()},
                                 {frame.right() + kSampleDistance, centre.y()},
                                 {centre.x(), frame.top() - kSampleDistance},
                                 {centre.x(), frame.bottom() + kSampleDistance}};
        for (const QPoint point : points) {
            // Only the tray's own window: beside a tray that fits tightly round its icons
            // (trayer's requested width) lies the desktop, not the panel.
            const auto located = topLevelAt(point);
            if (located && tray && located->window == tray->window) {
                if (auto pixel = pixelOf(*located)) {
                    samples.push_back(*pixel);
                }
            }
        }
        if (samples.empty() && tray) {
            // The icon's own corners, which the glyph leaves clear: the tray's background shows
            // through them.
            const QPoint corners[] = {frame.topLeft(), frame.topRight(), frame.bottomLeft(),
                                      frame.bottomRight()};
            for (const QPoint corner : corners) {
                if (const auto located = topLevelAt(corner);
                    located && located->window == tray->window) {
                    if (auto pixel = pixelOf(*located)) {
                        samples.push_back(*pixel);
                    }
                }
            }
        }
        return samples;
    }

private:
    // The 0 asks the server to create an unknown name, so XCB_ATOM_NONE comes back only when the
    // request itself fails.
    xcb_atom_t atom(const std::string& name) {
        const auto reply = owned(xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    struct Located {
        xcb_window_t window;  // the top-level window at the point (or the root)
        std::int16_t x;       // the point in it
        std::int16_t y;
    };

    // The top-level window at a root position: its content is the panel's own, which under a
    // compositor the root window does not hold.
    std::optional<Located> topLevelAt(QPoint point) {
        // Points beside the icon can fall off the screen: with a panel along the top edge and a
        // frame top of 0, the point above is at y = -2.
        if (point.x() < 0 || point.y() < 0 || point.x() >= screen_->width_in_pixels ||
            point.y() >= screen_->height_in_pixels) {
            return std::nullopt;
        }
        const xcb_window_t root = screen_->root;
        const auto x = static_cast<std::int16_t>(point.x());
        const auto y = static_cast<std::int16_t>(point.y());
        Failure failure;
        // Translating from the root to itself leaves the position as it is; the request is made
        // for its child field, which names the top-level window there.
        const auto top = owned(xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, root, root, x, y), failure.slot()));
        Located located{root, x, y};
        if (top && top->child != XCB_WINDOW_NONE) {
            Failure outside;
            // The image request needs coordinates inside the window, so the point is translated
            // again. If the window has gone meanwhile, the root and the root position stay in
            // place.
            const auto inside = owned(xcb_translate_coordinates_reply(
                connection_, xcb_translate_coordinates(connection_, root, top->child, x, y),
                outside.slot()));
            if (inside) {
                located = {top->child, inside->dst_x, inside->dst_y};
            }
        }
        return located;
    }

    // Fetches a single pixel and decodes it by the masks of its visual. Any failure gives none,
    // and the caller leaves that point out.
    std::optional<Rgb> pixelOf(const Located& located) {
        Failure unreadable;
        const auto image = owned(
            xcb_get_image_reply(connection_,
                                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                              located.window, located.x, located.y, 1, 1, ~0u),
                                unreadable.slot()));
        // The decoding below reads four bytes, so other depths and shorter data are turned away
        // first.
        if (!image || (image->depth != 24 && image->depth != 32) ||
            xcb_get_image_data_length(image.get()) < 4) {
            return std::nullopt;
        }
        const xcb_visualtype_t* visual =
            visualType(image->visual ? image->visual : screen_->root_visual);
        if (!visual) {
            return std::nullopt;
        }
        const std::uint8_t* data = xcb_get_image_data(image.get());
        // Image data comes in the server's byte order, not this machine's. Least significant
        // first, the bytes 99 66 33 00 make 0x00336699.
        const bool lsbFirst =
            xcb_get_setup(connection_)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
        const std::uint32_t pixel = lsbFirst ? (data[0] | data[1] << 8 | data[2] << 16 |
                                                static_cast<std::uint32_t>(data[3]) << 24)
                                             : (static_cast<std::uint32_t>(data[0]) << 24 |
                                                data[1] << 16 | data[2] << 8 | data[3]);
        return Rgb{channel(pixel, visual->red_mask), channel(pixel, visual->green_mask),
                   channel(pixel, visual->blue_mask)};
    }

    // Searches every depth of the screen, as a window's visual need not be of the root's depth.
    // The result points into the connection's setup data and must not be freed.
    const xcb_visualtype_t* visualType(xcb_visualid_t id) const {
        for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem;
             xcb_depth_next(&depths)) {
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
                 xcb_visualtype_next(&visuals)) {
                if (visuals.data->visual_id == id) {
                    return visuals.data;
                }
            }
        }
        return nullptr;
    }

    // Borrowed from Qt, as is the screen inside its setup data: the probe closes neither and must
    // not be used after the application object is gone.
    xcb_connection_t* connection_;
    const xcb_screen_t* screen_;
    xcb_atom_t trayAtom_ = XCB_ATOM_NONE;
    xcb_atom_t colorsAtom_ = XCB_ATOM_NONE;
};

// Takes the screen from the end of DISPLAY: ":0.1" gives 1 and ":0" gives 0. A dot counts only
// after the last colon, so the one in "my.host:0" is not mistaken for a screen.
int displayScreenNumber() {
    const char* display = std::getenv("DISPLAY");
    if (!display) {
        return 0;
    }
    const std::string text(display);
    const auto dot = text.rfind('.');
    return dot != std::string::npos && dot > text.rfind(':') ? std::atoi(text.c_str() + dot + 1)
                                                             : 0;
}

QString hex(Rgb colour) {
    return QColor(colour.red, colour.green, colour.blue).name();
}

}  // namespace

// Returns null without an application object, on a platform other than X11, or when DISPLAY names
// a screen the server does not have. TrayThemeSource then does no sampling.
std::unique_ptr<PanelProbe> makeX11PanelProbe() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) {
        return nullptr;
    }
    const int number = displayScreenNumber();
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < number && screens.rem; ++i) {
        xcb_screen_next(&screens);
    }
    if (!screens.rem) {
        return nullptr;
    }
    return std::make_unique<X11PanelProbe>(connection, screens.data, number);
}

std::string_view rawName(TrayTheme theme) {
    return theme == TrayTheme::dark ? "dark" : "light";
}

// The match is exact, so "Dark" gives none, just as "auto" does.
std::optional<TrayTheme> parseTrayTheme(std::string_view text) {
    if (text == "light") {
        return TrayTheme::light;
    }
    if (text == "dark") {
        return TrayTheme::dark;
    }
    return std::nullopt;
}

std::optional<TrayTheme> trayThemeOverride(const Environment& environment,
                                           const std::vector<std::string>& arguments,
                                           std::vector<std::string>& warnings) {
    constexpr std::string_view desktop = "the panel's colours";
    // Dereferenced at once, so the option table has to keep an entry of this name.
    const auto& option = *findOption("--tray-theme");
    const auto chosen = settingText(option, environment, arguments, desktop, warnings);
    if (!chosen) {
        return std::nullopt;
    }
    // An unknown word only adds a warning; parsing it below then gives none, the same result as no
    // override.
    if (!wordIndex(option.choices, chosen->text)) {
        warnings.push_back(ignoredValueWarning(chosen->origin, chosen->text,
                                               notOneOfProblem(option.choices), desktop));
    }
    // "auto" is the one choice that is no theme.
    return parseTrayTheme(chosen->text);
}

// The portal defines 1 as a preference for dark and 2 for light; 0, no preference, and values it
// may add later say nothing about the panel.
std::optional<TrayTheme> trayThemeFromColorScheme(std::uint32_t colorScheme) {
    switch (colorScheme) {
        case 1:
            return TrayTheme::dark;
        case 2:
            return TrayTheme::light;
        default:
            return std::nullopt;
    }
}

TrayThemeSource::TrayThemeSource(std::optional<TrayTheme> override, QDBusConnection bus,
                                 std::unique_ptr<PanelProbe> probe, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), probe_(std::move(probe)) {
    panel_.override = override;
    style_ = glyphStyle(panel_);
    sampleSoon_.setSingleShot(true);
    sampleSoon_.setInterval(kSampleDelayMs);
    connect(&sampleSoon_, &QTimer::timeout, this, &TrayThemeSource::samplePanel);
    // An override settles the style, so neither the portal nor the bus is touched.
    if (override) {
        return;
    }
    if (bus_.isConnected()) {
        // Subscribed before the first read, so that a change made while the reply is on its way is
        // not missed.
        bus_.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                     SLOT(onSettingChanged(QDBusMessage)));
        readPortal();
    }
    logger("TrayTheme")
        ->info("Tray glyph: nothing known about the panel yet; drawing it on a dark tile");
}

TrayThemeSource::~TrayThemeSource() {
    // The application object may already be gone at shutdown, and its filter list with it.
    if (filtering_ && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

// A later call replaces the geometry function, but filter and screen connections are made once;
// without that guard every screen change would be reported twice.
void TrayThemeSource::watchIcon(std::function<QRect()> iconGeometry) {
    iconGeometry_ = std::move(iconGeometry);
    if (panel_.override || !probe_ || filtering_) {
        return;
    }
    // Qt selects structure events on its own windows: the icon's reparenting into a tray and
    // its moves there arrive here. The popover's moves do too; they only cost a sample.
    QCoreApplication::instance()->installNativeEventFilter(this);
    filtering_ = true;
    // Copied into the screenAdded connection below, which outlives this function.
    auto watchScreen = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, &TrayThemeSource::panelChanged);
        connect(screen, &QScreen::availableGeometryChanged, this, &TrayThemeSource::panelChanged);
    };
    for (QScreen* screen : QGuiApplication::screens()) {
        watchScreen(screen);
    }
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this, watchScreen](QScreen* screen) {
        watchScreen(screen);
        panelChanged();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &TrayThemeSource::panelChanged);
    // The icon may already be in its place, with no further event to come.
    panelChanged();
}

// These checks are what lets samplePanel use the geometry function and the probe without testing
// them.
void TrayThemeSource::panelChanged() {
    if (iconGeometry_ && probe_ && !panel_.override) {
        // Starting a running timer begins its wait again: events at 0, 50 and 100 ms lead to one
        // sample, at about 250 ms.
        sampleSoon_.start();
    }
}

bool TrayThemeSource::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType == "xcb_generic_event_t") {
        // The top bit marks events sent by another client, as window managers do with
        // ConfigureNotify; masking it off lets 150 count as 22, the same kind.
        const auto kind = static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7f;
        if (kind == XCB_REPARENT_NOTIFY || kind == XCB_CONFIGURE_NOTIFY || kind == XCB_MAP_NOTIFY) {
            panelChanged();
        }
    }
    // False passes the event on; Qt still has to handle it.
    return false;
}

void TrayThemeSource::samplePanel() {
    const QRect icon = iconGeometry_();
    // Working on a copy keeps the portal and desktop values while the two sampled ones are
    // replaced, even by none if they can no longer be read.
    PanelAppearance next = panel_;
    next.trayForeground = probe_->trayForeground();
    const auto pixels = probe_->pixelsAround(icon);
    next.background = panelBackground(pixels);
    if (next.trayForeground != panel_.trayForeground || next.background != panel_.background) {
        panel_ = next;
        update();
    }
}

// Asks without blocking, so the glyph is drawn from what is known until the reply arrives through
// applyColorScheme.
void TrayThemeSource::readPortal() {
    auto readWith = [this](const char* method, auto next) {
        auto message =
            QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, method);
        message << QString(kAppearance) << QString(kColorScheme);
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, watcher, next](QDBusPendingCallWatcher*) {
                    // The watcher is still emitting its signal here, so it cannot be deleted
                    // directly.
                    watcher->deleteLater();
                    QDBusPendingReply<QVariant> reply = *watcher;
                    if (!reply.isError()) {
                        applyColorScheme(reply.argumentAt(0));
                    } else if (reply.error().type() == QDBusError::UnknownMethod) {
                        // Only a missing method is worth a second try; other errors are logged and
                        // leave the panel state as it was.
                        next();
                    } else {
                        logger("TrayTheme")
                            ->info("No colour scheme from the settings portal ({})",
                                   reply.error().message().toStdString());
                    }
                });
    };
    // ReadOne arrived with version 2 of the interface; older portals only know Read.
    readWith("ReadOne", [readWith] { readWith("Read", [] {}); });
}

void TrayThemeSource::applyColorScheme(const QVariant& value) {
    const QVariant scheme = unwrap(value);
    bool ok = false;
    const uint number = scheme.toUInt(&ok);
    // A value that is no number clears the portal's scheme rather than keeping the old one.
    portalScheme_ = ok ? trayThemeFromColorScheme(number) : std::nullopt;
    // The desktop's own panel theme goes first: with light set there and 1 from the portal, the
    // scheme stays light, and portalScheme_ remembers dark.
    panel_.colorScheme = desktopPanel_ ? desktopPanel_ : portalScheme_;
    update();
    // Emitted for each value that arrives, even an unchanged one. setDesktopPanel does not emit
    // it, so a slot may call that without starting a loop.
    emit portalSchemeChanged();
}

void TrayThemeSource::setDesktopPanel(std::optional<TrayTheme> panel) {
    desktopPanel_ = panel;
    if (panel_.override) {
        return;
    }
    panel_.statedPanel = desktopPanel_;
    // Passing none falls back to the last scheme the portal gave, without asking it again.
    panel_.colorScheme = desktopPanel_ ? desktopPanel_ : portalScheme_;
    update();
}

void TrayThemeSource::onSettingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // The signal reports every portal setting as namespace, key and value. The size is tested
    // first, since the indexing relies on it.
    if (arguments.size() == 3 && arguments[0].toString() == kAppearance &&
        arguments[1].toString() == kColorScheme) {
        applyColorScheme(arguments[2]);
    }
}

// Everything that changes panel_ after construction ends here. Logging and styleChanged follow the
// style, so new evidence that leads to the same style stays silent.
void TrayThemeSource::update() {
    const GlyphStyle style = glyphStyle(panel_);
    if (style == style_) {
        return;
    }
    style_ = style;
    std::string known;
    if (style_.basis == GlyphStyle::Basis::trayColors) {
        // Relies on glyphStyle choosing this basis only when a foreground is set; the same holds
        // for the background below.
        known = " " + hex(*panel_.trayForeground).toStdString();
    } else if (style_.basis == GlyphStyle::Basis::panelPixels) {
        known = " " + hex(*panel_.background).toStdString();
    }
    if (style_.basis == GlyphStyle::Basis::unknown) {
        logger("TrayTheme")
            ->info("Tray glyph: nothing known about the panel; drawing it on a dark tile");
    } else {
        logger("TrayTheme")
            ->info("Tray glyph for a {} panel, from {}{}{}", rawName(style_.variant),
                   rawName(style_.basis), known, style_.tile ? ", on a tile of its own" : "");
    }
    emit styleChanged(style_);
}

}  // namespace tallyglass
