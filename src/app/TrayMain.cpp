// The tray program: the monitor on its own executor thread, the tray item and the popover on
// Qt's GUI thread. `tallyglass` without --once or --watch runs this.

#include "app/TrayProgram.h"

int main(int argc, char** argv) {
    return tallyglass::runTrayProgram(argc, argv);
}
