#pragma once

#include <string>

namespace tallyglass {

// The absolute path of this process's executable; empty when it cannot be read.
std::string runningProgramPath();
// The folder of that executable, with a final slash; empty when the path cannot be read. The
// programs find their companions (the tray, the launcher, the feed fetcher, the catalogues)
// from here, in the build tree as when installed.
std::string runningProgramFolder();

}  // namespace tallyglass
