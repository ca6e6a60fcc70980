#pragma once

namespace tallyglass {

// Where the popover goes, in global logical pixels with y growing downwards (Qt's screen
// coordinates): its left edge under the tray item's left edge, kept on the screen.
namespace PopoverAnchorGeometry {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double minY() const { return y; }
    double maxY() const { return y + height; }

    friend bool operator==(const Rect&, const Rect&) = default;
};

// The popover's left edge follows the item's, never left of the screen and never sticking out to
// the right; a popover wider than the screen starts at the screen's left edge.
double alignedOriginX(double statusItemLeft, double popoverWidth, const Rect& screenFrame);

// Moves smaller than this keep the popover where it is, so repeated alignment does not jitter.
inline constexpr double moveThreshold = 0.5;
bool needsMove(double currentX, double targetX);

// The popover's top edge: under the item when the item lies in the top half of the screen (a top
// panel), above it otherwise; kept within the screen. The item is a rectangle (the tray icon's
// geometry, or the pointer as a 0 x 0 rectangle where the host gives no geometry).
double originY(const Rect& item, double popoverHeight, const Rect& screenFrame);

}  // namespace PopoverAnchorGeometry
}  // namespace tallyglass
