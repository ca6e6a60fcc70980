#include "app/TrayLauncher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "text/Catalogue.h"

namespace tallyglass {
namespace {

// The folder of this executable, with a final slash; empty when it cannot be read.
std::string ownFolder() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return {};
    }
    std::string path(self, static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

bool isExecutable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The tray program lives apart from this one so that the headless modes never load Qt: linking
// it would add about 15 MiB to every --once. It sits beside this program in the build tree, and
// in libexec, relative to this program's folder, when installed.
int execTrayProgram(char** argv) {
    const std::string folder = ownFolder();
    std::string program = folder.empty() ? std::string{} : folder + "tallyglass-tray";
    if (!isExecutable(program)) {
        program = folder.empty() ? std::string{} : folder + TALLYGLASS_TRAY_PROGRAM_FROM_BINDIR;
    }
    if (!isExecutable(program)) {
        program = TALLYGLASS_INSTALLED_TRAY_PROGRAM;
    }
    ::execv(program.c_str(), argv);
    const int error = errno;
    // TRANSLATORS: {reason} is the system's, "No such file or directory".
    const auto line =
        Catalogue::format(Catalogue::tr("cannot start the tray program {path}: {reason}"),
                          {{"path", program}, {"reason", std::strerror(error)}});
    std::fprintf(stderr, "tallyglass: %s\n", line.c_str());
    return 2;
}

}  // namespace tallyglass
