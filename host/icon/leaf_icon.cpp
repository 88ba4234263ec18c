// leaf_icon OUT.ico: the program icon, the launcher's leaf mark rendered by the engine at the
// sizes Windows picks from (16 to 256 pixels) and stored as PNG images in one icon file. Runs
// at build time on the build machine, on the offscreen platform.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/harness.h"
#include "launcher/ui/brand_mark.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Paints the mark over the whole view, on black when asked (the engine itself clears a frame to
// white).
class Mark final : public engine::Surface {
 public:
  bool onBlack = false;
  void paint(engine::Canvas& canvas, engine::Size size) override {
    if (onBlack) canvas.fillRect({0, 0, size.width, size.height}, {0xFF000000});
    launcher::ui::LeafMark::paint(canvas, {0, 0}, size.width);
  }
};

// The mark with its transparency, from the same drawing over white and over black: where the
// two differ by d in a channel, the mark covers 255 - d of it, and its own colour is what lies
// over black divided by that coverage. So the icon is transparent outside the rounded square
// and its anti-aliased edges blend with any background.
engine::Image withAlpha(const engine::Image& onWhite, const engine::Image& onBlack) {
  engine::Image out{onWhite.width, onWhite.height,
                    std::vector<std::uint32_t>(onWhite.pixels.size())};
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    const engine::Color w{onWhite.pixels[i]}, b{onBlack.pixels[i]};
    const int diff =
        (int(w.red()) - b.red() + int(w.green()) - b.green() + int(w.blue()) - b.blue()) / 3;
    const int alpha = std::clamp(255 - diff, 0, 255);
    auto channel = [alpha](std::uint8_t over) {
      return alpha == 0 ? 0u : std::uint32_t(std::min(255, (over * 255 + alpha / 2) / alpha));
    };
    out.pixels[i] = std::uint32_t(alpha) << 24 | channel(b.red()) << 16 | channel(b.green()) << 8 |
                    channel(b.blue());
  }
  return out;
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: leaf_icon OUT.ico\n");
    return 2;
  }
  const fs::path out = argv[1];
  engine::testing::Harness harness({16, 16});
  Mark mark;
  harness.runtime().setSurface(&mark);

  std::vector<std::string> images;
  const fs::path scratch = out.string() + ".png";
  for (int size : kSizes) {
    harness.resize({double(size), double(size)});
    // The view's own pixel ratio is not the icon's: each image is drawn at exactly its size.
    mark.onBlack = false;
    auto onWhite = harness.runtime().render(1);
    mark.onBlack = true;
    auto onBlack = harness.runtime().render(1);
    auto image = withAlpha(onWhite, onBlack);
    if (image.width != size || image.height != size || !image.savePng(scratch)) {
      std::fprintf(stderr, "leaf_icon: cannot render the %d px image\n", size);
      return 1;
    }
    std::ifstream in(scratch, std::ios::binary);
    images.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  harness.runtime().setSurface(nullptr);
  std::error_code ec;
  fs::remove(scratch, ec);

  // The icon file: a header, one directory entry per image, then the images. A size of 256
  // is written as 0 in the entry's one-byte width and height.
  std::string file;
  put16(file, 0);
  put16(file, 1);
  put16(file, std::uint16_t(images.size()));
  std::uint32_t offset = 6 + 16 * std::uint32_t(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = kSizes[i];
    file.push_back(char(size >= 256 ? 0 : size));
    file.push_back(char(size >= 256 ? 0 : size));
    file.push_back(0);  // no palette
    file.push_back(0);
    put16(file, 1);   // planes
    put16(file, 32);  // bits per pixel
    put32(file, std::uint32_t(images[i].size()));
    put32(file, offset);
    offset += std::uint32_t(images[i].size());
  }
  for (const auto& image : images) file += image;
  std::ofstream(out, std::ios::binary | std::ios::trunc) << file;
  return fs::file_size(out, ec) == file.size() ? 0 : 1;
}
