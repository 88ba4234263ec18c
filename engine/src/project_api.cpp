// host.h's project functions, the same over every backend.
#include <algorithm>

#include "engine/engine.h"
#include "engine/host.h"
#include "project.h"

extern "C" {

EngineProject* EngineProjectCreate(const char* dataFolder) {
  if (dataFolder == nullptr || *dataFolder == '\0') return nullptr;
  auto folder = engine::pathFromUtf8(dataFolder);
  // A relative folder is resolved against the program's own folder, not the working directory, so
  // the result doesn't depend on where the process was started.
  if (folder.is_relative()) folder = engine::programPath().parent_path() / folder;
  return new EngineProject{folder.lexically_normal(), {}};
}

void EngineProjectSetArguments(EngineProject* project, int count, const char* const* arguments) {
  // Replaces earlier arguments with string copies; a negative count acts as zero.
  project->arguments.assign(arguments, arguments + std::max(count, 0));
}

void EngineProjectDestroy(EngineProject* project) { delete project; }
}
