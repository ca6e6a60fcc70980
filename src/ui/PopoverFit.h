#pragma once

namespace tallyglass::PopoverFit {

// The popover is at least as wide as the design draws it and widens for a wider font up to the
// most it may take from a panel's corner; a screen narrower than that wins over both.
inline constexpr double minimumWidth = 386;
inline constexpr double maximumWidth = 480;
double width(double contentWidth, double availableWidth);

// One line of text in its space: at full size; else shrunk down to its minimum scale (never
// below 0.9); else on two lines at full size, the second one cut in the middle only when even two
// lines are not enough. The line that says Codex is blocked, which may carry advice, takes three.
inline constexpr double smallestScale = 0.9;
inline constexpr int mostLines = 2;
inline constexpr int mostLeadLines = 3;
struct LineFit {
    double scale = 1;
    bool wraps = false;
    friend bool operator==(const LineFit&, const LineFit&) = default;
};
// naturalWidth: the text's width at full size; available: the width it has.
LineFit fitLine(double naturalWidth, double available, double minimumScale);

// The window's height: all of the content where the screen has room, else the screen's height
// with the content scrolling above the controls.
struct Height {
    double window = 0;
    bool scrolls = false;
    friend bool operator==(const Height&, const Height&) = default;
};
Height height(double contentHeight, double controlsHeight, double availableHeight);

}  // namespace tallyglass::PopoverFit
