#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QTimer>

#include "tray/DesktopNotice.h"
#include "tray/StatusPopoverWindow.h"

namespace tallyglass {

// What the program does while no tray host is there: once the grace time after start has passed
// without one, the popover's content as an ordinary window ("Tallyglass", the program's app id
// and WM_CLASS), which stays until the user closes it, one notice saying why and what to do, and
// one warning in the log. A host that appears later closes the window and takes the notice back.
// GUI thread only.
class NoTrayFallback final : public QObject {
    Q_OBJECT

public:
    static constexpr int defaultGraceMs = 3000;

    // currentDesktop: XDG_CURRENT_DESKTOP, which words the notice.
    NoTrayFallback(DesktopNoticePoster& notices, std::string currentDesktop,
                   int graceMs = defaultGraceMs, QObject* parent = nullptr);
    ~NoTrayFallback() override;

    // The tray watcher's first check found no host: the grace time starts.
    void noHost();
    // A host is there (now or later): the window closes and the notice goes.
    void hostAvailable();
    // Shows the window (a second launch while no host is there), raised.
    void showWindow();

    bool hostKnown() const { return hostKnown_; }
    // Null until the window is first needed.
    StatusPopoverWindow* window() { return window_.get(); }

signals:
    // The window was made: the time to give it its views and wire its controls.
    void windowCreated(StatusPopoverWindow& window);

private:
    void graceOver();

    DesktopNoticePoster& notices_;
    std::string currentDesktop_;
    QTimer grace_;
    bool hostKnown_ = false;
    bool announced_ = false;
    bool withdrawn_ = false;
    std::unique_ptr<StatusPopoverWindow> window_;
};

}  // namespace tallyglass
