// Handing over to a downloaded installer: how it is started on this platform, and the running
// build's files moved aside once it runs.
#pragma once

#include <filesystem>

#include "engine/engine.h"

namespace launcher {

// The installer started on its own: an ".exe" silently with the switches that close the
// running launcher, anything else with the program the system associates with it ("cmd /c
// start" on Windows, xdg-open elsewhere).
engine::ProcessOptions installerProcess(const std::filesystem::path& installer);

// Moves runtimeDir/vendor to runtimeDir/vendor_backup (replacing an older backup) when it is
// there; errors leave things as they are.
void moveVendorAside(const std::filesystem::path& runtimeDir);

}  // namespace launcher
