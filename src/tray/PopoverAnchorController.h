#pragma once

#include <optional>

#include <QMetaObject>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace tallyglass {

class StatusPopoverWindow;

// Places the popover under (or above) the tray item: its left edge lines up with the item's,
// clamped to the screen's available geometry, and it moves only when more than half a pixel off.
// The item's left edge comes from the tray icon's geometry where the host gives one (XEmbed), or
// from the pointer position at activation where it gives none (StatusNotifierItem). Logs under
// "PopoverAnchor". GUI thread only.
class PopoverAnchorController final {
public:
    struct Placement {
        QPoint origin;  // the popover's top-left corner
        double statusItemLeft = 0;
    };

    // Where a popover of popoverSize goes for these inputs. iconGeometry may be empty.
    static Placement place(const QRect& iconGeometry, QPoint pointer,
                           const QRect& availableGeometry, QSize popoverSize);
    // The available geometry of the screen holding point, or of the primary screen.
    static QRect availableGeometryAt(QPoint point);

    // Keeps an open popover in place while its content changes its height (above a bottom panel
    // its bottom edge must stay clear of the panel).
    explicit PopoverAnchorController(StatusPopoverWindow& popover);
    ~PopoverAnchorController();
    PopoverAnchorController(const PopoverAnchorController&) = delete;
    PopoverAnchorController& operator=(const PopoverAnchorController&) = delete;

    // Records the item's left edge ("Captured status item left edge ...") when the icon's
    // geometry is known, so the first opening can use it even if a later read comes back empty.
    void captureStatusItem(const QRect& iconGeometry);
    // Moves the popover (shown or not) to its place for these inputs ("Aligned popover left edge
    // ... to status item left edge ..." when it moves) and returns that place.
    QPoint align(const QRect& iconGeometry, QPoint pointer, const QRect& availableGeometry);
    // The tray icon's click: closes an open popover; otherwise aligns and shows it, unless the
    // same click just closed it as a click outside the popup.
    void toggle(const QRect& iconGeometry, QPoint pointer, const QRect& availableGeometry);

    std::optional<QRect> capturedStatusItem() const { return statusItem_; }

private:
    struct Inputs {
        QRect iconGeometry;
        QPoint pointer;
        QRect availableGeometry;
    };

    StatusPopoverWindow& popover_;
    std::optional<QRect> statusItem_;
    std::optional<Inputs> lastInputs_;
    QMetaObject::Connection resized_;
};

}  // namespace tallyglass
