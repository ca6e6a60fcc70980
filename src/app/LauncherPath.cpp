/*
 * Finds the launcher by looking beside this executable, then at a path relative to its folder, and
 * falls back to the executable itself.
 */
#include "app/LauncherPath.h"

#include <unistd.h>

#include <cstdlib>

#include "autostart/StartAtLogin.h"

namespace tallyglass {

std::string launcherPath() {
    char self[4096];
    // readlink adds no terminator, so the returned length alone bounds the text.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return {};
    }
    const std::string own(self, static_cast<std::size_t>(length));
    const std::string folder = own.substr(0, own.rfind('/') + 1);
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
