#include "web/static_files.h"

#include <fstream>
#include <sstream>

namespace web {

void serveFile(Context& c, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    c.text(404, "text/plain; charset=utf-8", "404 page not found");
    return;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  c.text(200, "application/octet-stream", ss.str());
}

}  // namespace web
