/*
 * Finds the command that starts the tray by trying two paths relative to the running program's
 * folder. The first executable one that realpath can resolve wins, with links followed; otherwise
 * the program's own path is returned.
 */
#include "app/LauncherPath.h"

#include <cstdlib>

#include "autostart/StartAtLogin.h"
#include "support/RunningProgram.h"

namespace tallyglass {

std::string launcherPath() {
    const std::string own = runningProgramPath();
    if (own.empty()) {
        return {};
    }
    const std::string folder = runningProgramFolder();
    // The mirror of how `tallyglass` finds this program.
    for (const std::string& candidate :
         {folder + "tallyglass", folder + TALLYGLASS_LAUNCHER_FROM_TRAY_DIR}) {
        if (executableFileIdentity(candidate)) {
            char resolved[4096];
            if (::realpath(candidate.c_str(), resolved) != nullptr) {
                return resolved;
            }
        }
    }
    return own;
}

}  // namespace tallyglass
