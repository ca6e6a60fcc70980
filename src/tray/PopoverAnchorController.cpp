/*
 * Works out where a popover goes beside a tray item and moves it there. place() is plain
 * arithmetic on rectangles; align() records its inputs, falls back to the last known item
 * rectangle, asks the popover for its size and moves it. toggle() is the click's path: close,
 * ignore, or refresh, align and show. When an open popover changes its height, align() runs again
 * with the recorded inputs.
 */
#include "tray/PopoverAnchorController.h"

#include <cmath>

#include <QGuiApplication>
#include <QScreen>

#include "support/Logging.h"
#include "tray/StatusPopoverWindow.h"
#include "ui/PopoverAnchorGeometry.h"

namespace tallyglass {
namespace {

PopoverAnchorGeometry::Rect geometryRect(const QRect& rect) {
    return {static_cast<double>(rect.x()), static_cast<double>(rect.y()),
            static_cast<double>(rect.width()), static_cast<double>(rect.height())};
}

}  // namespace

PopoverAnchorController::Placement PopoverAnchorController::place(const QRect& iconGeometry,
                                                                  QPoint pointer,
                                                                  const QRect& availableGeometry,
                                                                  QSize popoverSize) {
    // Without the icon's geometry the pointer stands for the item, as a rectangle of no size.
    const PopoverAnchorGeometry::Rect item =
        iconGeometry.isEmpty() ? PopoverAnchorGeometry::Rect{static_cast<double>(pointer.x()),
                                                             static_cast<double>(pointer.y()), 0, 0}
                               : geometryRect(iconGeometry);
    const auto screen = geometryRect(availableGeometry);
    const double x =
        PopoverAnchorGeometry::alignedOriginX(item.minX(), popoverSize.width(), screen);
    const double y = PopoverAnchorGeometry::originY(item, popoverSize.height(), screen);
    // Window positions are whole pixels, so both are rounded; the item's edge stays unrounded, for
    // the log.
    return {QPoint(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))),
            item.minX()};
}

QRect PopoverAnchorController::availableGeometryAt(QPoint point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen ? screen->availableGeometry() : QRect();
}

PopoverAnchorController::PopoverAnchorController(StatusPopoverWindow& popover) : popover_(popover) {
    // The popover is the connection's context, so the connection ends with it. The lambda also
    // holds this, which is why the destructor disconnects.
    resized_ = QObject::connect(&popover_, &StatusPopoverWindow::contentResized, &popover_, [this] {
        if (popover_.isVisible() && lastInputs_) {
            // A copy, because align() assigns lastInputs_ while it still reads its reference
            // parameters.
            const Inputs inputs = *lastInputs_;
            align(inputs.iconGeometry, inputs.pointer, inputs.availableGeometry);
        }
    });
}

PopoverAnchorController::~PopoverAnchorController() {
    QObject::disconnect(resized_);
}

void PopoverAnchorController::captureStatusItem(const QRect& iconGeometry) {
    // An empty rectangle leaves the earlier capture in place, which align() relies on.
    if (iconGeometry.isEmpty()) {
        return;
    }
    statusItem_ = iconGeometry;
    logger("PopoverAnchor")
        ->info("Captured status item left edge {:f}", static_cast<double>(iconGeometry.x()));
}

QPoint PopoverAnchorController::align(const QRect& iconGeometry, QPoint pointer,
                                      const QRect& availableGeometry) {
    // Stored before the popover is sized: resizing a visible one emits contentResized and enters
    // align() again, and that inner call has to see these inputs.
    lastInputs_ = Inputs{iconGeometry, pointer, availableGeometry};
    captureStatusItem(iconGeometry);
    // A host that gave the geometry once and not now (the panel restarting) still has the item
    // where it was last seen.
    const QRect item = iconGeometry.isEmpty() ? statusItem_.value_or(QRect()) : iconGeometry;
    // Comes before contentSize(), which measures against this space.
    popover_.setAvailableSize(availableGeometry.size());
    const Placement placement = place(item, pointer, availableGeometry, popover_.contentSize());
    const QPoint current = popover_.pos();
    // Any difference in y moves the popover, while x has to pass needsMove(); the log line speaks
    // of the left edge, so it is written for x alone.
    if (PopoverAnchorGeometry::needsMove(current.x(), placement.origin.x()) ||
        current.y() != placement.origin.y()) {
        if (PopoverAnchorGeometry::needsMove(current.x(), placement.origin.x())) {
            logger("PopoverAnchor")
                ->info("Aligned popover left edge {:f} to status item left edge {:f}",
                       static_cast<double>(placement.origin.x()), placement.statusItemLeft);
        }
        popover_.move(placement.origin);
    }
    return placement.origin;
}

void PopoverAnchorController::toggle(const QRect& iconGeometry, QPoint pointer,
                                     const QRect& availableGeometry) {
    if (popover_.isVisible()) {
        popover_.dismiss();
        return;
    }
    if (popover_.closedJustNow()) {
        return;
    }
    // Refreshed first, so align() measures the content about to be shown.
    popover_.updateForNow();
    popover_.showAt(align(iconGeometry, pointer, availableGeometry));
}

}  // namespace tallyglass
