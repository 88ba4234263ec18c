#include "blob/blob.h"

namespace blob {

std::expected<std::shared_ptr<Store>, std::string> NewDisk(const std::filesystem::path&) {
  return std::unexpected("not written yet");
}

}  // namespace blob
