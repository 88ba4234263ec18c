// The program icon as the build renders it: one image per size Windows picks from, each the
// leaf mark drawn at exactly that size, transparent outside its rounded corners.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "launcher/ui/brand_mark.h"

namespace {

namespace fs = std::filesystem;
using launcher::ui::LeafMark;

std::uint32_t read16(const std::string& s, std::size_t at) {
  return std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8;
}
std::uint32_t read32(const std::string& s, std::size_t at) {
  return read16(s, at) | read16(s, at + 2) << 16;
}

// Within two steps per channel: colours of solid areas, drawn without a seam.
bool near(QColor got, engine::Color want) {
  auto close = [](int a, int b) { return std::abs(a - b) <= 2; };
  return close(got.alpha(), want.alpha()) && close(got.red(), want.red()) &&
         close(got.green(), want.green()) && close(got.blue(), want.blue());
}

TEST(ProgramIcon, SevenSizesOfTheLeafMark) {
  const fs::path icon = fs::path(::testing::TempDir()) / "quenmark-test.ico";
  fs::remove(icon);
  const std::string command = std::string("'") + LEAF_ICON + "' '" + icon.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(icon, std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GE(file.size(), 6u);
  EXPECT_EQ(read16(file, 0), 0u);
  EXPECT_EQ(read16(file, 2), 1u) << "not an icon";
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  ASSERT_EQ(read16(file, 4), std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const int size = sizes[i];
    SCOPED_TRACE(size);
    const std::size_t entry = 6 + 16 * i;
    EXPECT_EQ(std::uint8_t(file[entry]), size == 256 ? 0 : size);
    EXPECT_EQ(std::uint8_t(file[entry + 1]), size == 256 ? 0 : size);
    EXPECT_EQ(read16(file, entry + 6), 32u);
    const std::uint32_t length = read32(file, entry + 8), offset = read32(file, entry + 12);
    ASSERT_LE(std::size_t(offset) + length, file.size());
    QImage image;
    ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(file.data() + offset),
                                   int(length), "PNG"));
    ASSERT_EQ(image.width(), size);
    ASSERT_EQ(image.height(), size);
    // Grid points of the 48-unit design: a corner outside the rounded square, the square's
    // green beside the leaf, and the leaf's light fill below its midrib.
    auto at = [&](double x, double y) {
      return image.pixelColor(int(x * size / LeafMark::kGrid), int(y * size / LeafMark::kGrid));
    };
    EXPECT_EQ(at(0, 0).alpha(), 0) << "the corner is not transparent";
    if (size >= 24) {
      EXPECT_TRUE(near(at(4, 24), LeafMark::kBackground))
          << at(4, 24).name(QColor::HexArgb).toStdString();
    }
    if (size >= 48) {
      EXPECT_TRUE(near(at(20, 36), LeafMark::kLeafFill))
          << at(20, 36).name(QColor::HexArgb).toStdString();
    }
  }
}

}  // namespace
