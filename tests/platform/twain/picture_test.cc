// The virtual scanner's picture: a PNM read as the format allows, and a frame of it scanned at a
// resolution, sampled from the picture stretched over the page, in every pixel layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/twain/virtual_source/test_page.h"

namespace platform::twain::virtual_source {
namespace {

std::string Write(const std::string& name, const std::string& bytes) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("quillet-picture-" + std::to_string(getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

TEST(PictureTest, ReadsBinaryPnmAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    int width;  // -1: refused
  } cases[] = {
      {"grey", std::string("P5\n2 1\n255\n\x10\x20", 13), 2},
      {"comments", std::string("P5\n# by hand\n2 1 # size\n255\n\x10\x20", 30), 2},
      {"colour", std::string("P6 1 1 255\n\x01\x02\x03", 14), 1},
      {"ascii", "P2\n1 1\n255\n7\n", -1},
      {"sixteen-bit", std::string("P5\n1 1\n65535\n\x01\x02", 15), -1},
      {"truncated", std::string("P6\n2 2\n255\n\x01\x02\x03", 14), -1},
      {"not-pnm", "hello", -1},
  };
  for (const Case& c : cases) {
    const std::string path = Write(c.name, c.bytes);
    const auto picture = LoadPicture(path);
    EXPECT_EQ(picture ? picture->width : -1, c.width) << c.name;
    std::filesystem::remove(path);
  }
  const std::string path = Write("grey", std::string("P5\n2 1\n255\n\x10\x20", 13));
  const auto grey = LoadPicture(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->rgb, (std::vector<std::uint8_t>{0x10, 0x10, 0x10, 0x20, 0x20, 0x20}));
}

TEST(PictureTest, AFrameIsSampledFromThePictureOverThePage) {
  // Four columns on a 4 x 1 inch page: red, green, blue, white.
  auto picture = std::make_shared<Picture>();
  picture->width = 4;
  picture->height = 1;
  picture->rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  PageGeometry g;
  g.page_width = 4;
  g.page_height = 1;
  g.left = 1;  // the frame starts on the green column
  g.x_dpi = g.y_dpi = 2;
  g.width = 4;  // two inches: green, green, blue, blue
  g.height = 2;
  const TestPage page(g, picture);
  std::vector<std::uint8_t> row(12);
  page.RenderRow(1, /*colour=*/true, /*bgr=*/false, row.data());
  EXPECT_EQ(row, (std::vector<std::uint8_t>{0, 255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255}));
  page.RenderRow(0, /*colour=*/true, /*bgr=*/true, row.data());
  EXPECT_EQ(row, (std::vector<std::uint8_t>{0, 255, 0, 0, 255, 0, 255, 0, 0, 255, 0, 0}));
  // Grey as the test page weighs it: (77 R + 150 G + 29 B) / 256.
  page.RenderRow(0, /*colour=*/false, /*bgr=*/false, row.data());
  EXPECT_EQ(std::vector<std::uint8_t>(row.begin(), row.begin() + 4),
            (std::vector<std::uint8_t>{149, 149, 28, 28}));
}

}  // namespace
}  // namespace platform::twain::virtual_source
