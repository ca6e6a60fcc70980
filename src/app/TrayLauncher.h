#pragma once

namespace tallyglass {

// Replaces the process with the tray program (tallyglass-tray beside this executable, else the
// installed one), passing the arguments on unchanged. Returns only when that fails, with the exit
// status for the failure after saying why on standard error.
int execTrayProgram(char** argv);

}  // namespace tallyglass
