// The launcher's version, read by the title, the version chip and the update checks.
#pragma once

#include <string>

namespace launcher {

class AppConfig {
 public:
  // The version of this build.
  static constexpr const char* kBuiltInVersion = "1.0.3";

  // Settles the version: the build's own (nothing is queried).
  static void resolveVersion() { appVersion_ = kBuiltInVersion; }
  static const std::string& version() { return appVersion_; }

 private:
  static inline std::string appVersion_ = kBuiltInVersion;
};

}  // namespace launcher
