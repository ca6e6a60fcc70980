/*
 * Sizes the popover and its text lines from measured and available lengths; an available width or
 * height of 0 or less sets no limit in width() and height().
 */
#include "ui/PopoverFit.h"

#include <algorithm>

namespace tallyglass::PopoverFit {

double width(double contentWidth, double availableWidth) {
    const double wanted = std::clamp(contentWidth, minimumWidth, maximumWidth);
    return availableWidth > 0 ? std::min(wanted, availableWidth) : wanted;
}

LineFit fitLine(double naturalWidth, double available, double minimumScale) {
    if (naturalWidth <= available || naturalWidth <= 0) {
        return {};
    }
    const double scale = available / naturalWidth;
    // With a minimum of 0.8, a text 200 wide shrinks to 0.92 in 184, but wraps in 170, as 0.85 is
    // below smallestScale.
    if (scale >= std::max(minimumScale, smallestScale)) {
        return {scale, false};
    }
    return {1, true};
}

Height height(double contentHeight, double controlsHeight, double availableHeight) {
    const double total = contentHeight + controlsHeight;
    if (availableHeight <= 0 || total <= availableHeight) {
        return {total, false};
    }
    return {availableHeight, true};
}

}  // namespace tallyglass::PopoverFit
