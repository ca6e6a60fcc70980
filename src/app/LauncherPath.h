#pragma once

#include <string>

namespace tallyglass {

// The absolute path of the `tallyglass` command that starts this tray program: beside it in the
// build tree, in the bin folder of its own prefix when installed; this program's own path when
// neither is there (it was started by itself); empty when the path cannot be read.
std::string launcherPath();

}  // namespace tallyglass
