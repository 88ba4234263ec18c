#include "blob/blob.h"

namespace blob {

std::expected<std::shared_ptr<Store>, std::string> NewMinio(const MinioOptions&) {
  return std::unexpected("not written yet");
}

}  // namespace blob
