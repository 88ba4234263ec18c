/*
 * Builds the command that opens an installer, without running it, and renames the vendor folder.
 */
#include "launcher/services/install_handover.h"

#include <system_error>

#include "launcher/core/text.h"

namespace launcher {

namespace fs = std::filesystem;

engine::ProcessOptions installerProcess(const fs::path& installer) {
  engine::ProcessOptions options;
  // The extension is tested before the platform and in any case, so Setup.EXE is run directly.
  if (lower(installer.extension().string()) == ".exe") {
    options.program = installer.string();
    options.arguments = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
                         "/FORCECLOSEAPPLICATIONS"};
  } else if (engine::platformName() == "windows") {
    options.program = "cmd";
    options.arguments = {"/c", "start", "", installer.string()};
  } else {
    options.program = "xdg-open";
    options.arguments = {installer.string()};
  }
  return options;
}

void moveVendorAside(const fs::path& runtimeDir) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // there.
  if (fs::exists(fs::symlink_status(runtimeDir / "vendor", ec))) {
    // The older backup goes first, since a rename onto a folder with content fails.
    fs::remove_all(runtimeDir / "vendor_backup", ec);
    fs::rename(runtimeDir / "vendor", runtimeDir / "vendor_backup", ec);
  }
}

}  // namespace launcher
