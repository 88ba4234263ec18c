// The engine project as the host hands it over (host.h): the same on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct EngineProject {
  std::filesystem::path dataFolder;  // absolute
  std::vector<std::string> arguments;
};
