#include "app/TrayLauncher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/RunningProgram.h"
#include "text/Catalogue.h"

namespace tallyglass {
namespace {

bool isExecutable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The tray program lives apart from this one so that the headless modes never load Qt: linking
// it would add about 15 MiB to every --once. It sits beside this program in the build tree, and
// in libexec, relative to this program's folder, when installed.
int execTrayProgram(char** argv) {
    const std::string folder = runningProgramFolder();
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
