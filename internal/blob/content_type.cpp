/*
 * Derives a content type from the key's ending alone, never from the blob's bytes; the disk store
 * relies on it when opening a blob.
 */
#include "blob/blob.h"

namespace blob {

std::string contentTypeByName(std::string_view key) {
  std::string lower(key);
  for (auto& ch : lower) {
    // Folds ASCII letters only, whatever the locale.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  auto ends = [&](std::string_view suffix) { return lower.ends_with(suffix); };
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".pdf")) return "application/pdf";
  if (ends(".webp")) return "image/webp";
  return "application/octet-stream";
}

}  // namespace blob
