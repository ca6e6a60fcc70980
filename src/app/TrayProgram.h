#pragma once

#include <functional>

namespace tallyglass {

class TallyglassApp;

// What a measuring build may add to the tray program; the program itself passes nothing.
struct TrayProgramHooks {
    // Called once the scene exists, before the event loop starts.
    std::function<void(TallyglassApp&)> created;
};

// The whole tray program: command line, graphical session and single-instance checks, the scene,
// the event loop, and the monitor's shutdown. Returns the process's exit status.
int runTrayProgram(int argc, char** argv, const TrayProgramHooks& hooks = {});

}  // namespace tallyglass
