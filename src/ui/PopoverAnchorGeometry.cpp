#include "ui/PopoverAnchorGeometry.h"

#include <algorithm>
#include <cmath>

namespace tallyglass::PopoverAnchorGeometry {

double alignedOriginX(double statusItemLeft, double popoverWidth, const Rect& screenFrame) {
    return std::min(std::max(statusItemLeft, screenFrame.minX()),
                    std::max(screenFrame.minX(), screenFrame.maxX() - popoverWidth));
}

bool needsMove(double currentX, double targetX) {
    return std::abs(currentX - targetX) > moveThreshold;
}

double originY(const Rect& item, double popoverHeight, const Rect& screenFrame) {
    const double itemCentre = item.minY() + item.height / 2;
    const double screenCentre = screenFrame.minY() + screenFrame.height / 2;
    const double y = itemCentre < screenCentre ? item.maxY() : item.minY() - popoverHeight;
    // The available frame already leaves out panels that reserve their space; the clamp keeps a
    // popover taller than the room beside the item on the screen, its top edge first.
    return std::max(screenFrame.minY(), std::min(y, screenFrame.maxY() - popoverHeight));
}

}  // namespace tallyglass::PopoverAnchorGeometry
