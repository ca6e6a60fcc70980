/*
 * Finds the executable through Linux's /proc/self/exe link and derives its folder from that path.
 */
#include "support/RunningProgram.h"

#include <limits.h>
#include <unistd.h>

namespace tallyglass {

std::string runningProgramPath() {
    char self[PATH_MAX];
    // readlink writes no terminator, so the returned length bounds the string.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return {};
    }
    return std::string(self, static_cast<std::size_t>(length));
}

std::string runningProgramFolder() {
    const std::string path = runningProgramPath();
    const auto slash = path.rfind('/');
    // "/usr/bin/x" gives "/usr/bin/".
    return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

}  // namespace tallyglass
