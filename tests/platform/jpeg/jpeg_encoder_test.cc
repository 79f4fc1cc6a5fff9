/*
 * Builds small synthetic pictures, passes them to the encoder through its row callback and checks
 * the bytes that come out. Expected results come from the encoder itself: one encoding serves as
 * the reference for another layout, or is patched by hand to stand for another density. The same
 * stream is then required from memory and from a file descriptor. The failure tests check that
 * errors from the output, from the row callback and from libjpeg arrive as distinct exceptions.
 */
#include "platform/jpeg/jpeg_encoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform::jpeg {
namespace {

// A picture with detail in every channel, kept as top-down rows in one layout.
struct Picture {
  int width, height;
  PixelLayout layout;
  std::vector<std::uint8_t> bytes;
  // Rows are packed without padding: a width of 37 gives 111 bytes, or 148 with the fourth byte of
  // kBgrx.
  std::size_t row_bytes() const {
    return static_cast<std::size_t>(width) * (layout == PixelLayout::kBgrx ? 4 : 3);
  }

  // The context is a plain pointer to this Picture, so the Picture must stay alive and in place
  // until encoding has ended.
  RowSource Source() {
    RowSource s;
    s.width = width;
    s.height = height;
    s.layout = layout;
    s.context = this;
    s.row = [](void* context, int y) -> const std::uint8_t* {
      auto* p = static_cast<Picture*>(context);
      return p->bytes.data() + p->row_bytes() * static_cast<std::size_t>(y);
    };
    return s;
  }
};

Picture MakePicture(PixelLayout layout, int width = 37, int height = 21) {
  Picture p{width, height, layout, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The casts wrap modulo 256: at x = 36, y = 20 red is 272, stored as 16.
      const std::uint8_t r = static_cast<std::uint8_t>(x * 7 + y),
                         g = static_cast<std::uint8_t>(y * 11),
                         b = static_cast<std::uint8_t>((x ^ y) * 5);
      switch (layout) {
        case PixelLayout::kRgb:
          p.bytes.insert(p.bytes.end(), {r, g, b});
          break;
        case PixelLayout::kBgr:
          p.bytes.insert(p.bytes.end(), {b, g, r});
          break;
        case PixelLayout::kBgrx:
          // The filler byte is not zero, so an encoder that took it for colour would give a
          // different stream.
          p.bytes.insert(p.bytes.end(), {b, g, r, 0x5A});
          break;
      }
    }
  }
  return p;
}

TEST(JpegEncoder, EveryLayoutOfTheSamePixelsGivesTheSameStream) {
  Picture rgb = MakePicture(PixelLayout::kRgb);
  const JpegBytes expected = EncodeToMemory(rgb.Source());
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(expected[0], 0xFF);
  EXPECT_EQ(expected[1], 0xD8);
  for (PixelLayout layout : {PixelLayout::kBgr, PixelLayout::kBgrx}) {
    Picture p = MakePicture(layout);
    EXPECT_TRUE(EncodeToMemory(p.Source()) == expected) << static_cast<int>(layout);
  }
}

TEST(JpegEncoder, DensityIsThePatchOfTheHeaderAndTheFileHoldsTheSameStream) {
  Picture p = MakePicture(PixelLayout::kRgb);
  JpegBytes patched = EncodeToMemory(p.Source());
  // APP0 right after SOI: "JFIF\0", version, unit, X density, Y density.
  ASSERT_EQ(std::memcmp(patched.data() + 6, "JFIF", 5), 0);
  EXPECT_EQ(patched[13], 0);  // libjpeg's unit 0, 1 x 1
  // Unit 1 means dots per inch, and the densities are big-endian: 0x01, 0x2C is 256 + 44 = 300.
  patched[13] = 1;
  patched[14] = 0x01;
  patched[15] = 0x2C;  // 300
  patched[16] = 0x02;
  patched[17] = 0x58;  // 600

  RowSource source = p.Source();
  source.density = Density{300, 600};
  EXPECT_TRUE(EncodeToMemory(source) == patched);

  char name[] = "/tmp/quillet-jpeg-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  EncodeToFile(source, fd);
  // One spare byte, so that a file longer than the stream gives a larger count and fails the size
  // check.
  std::vector<std::uint8_t> file(patched.size() + 1);
  const ssize_t n = pread(fd, file.data(), file.size(), 0);
  close(fd);
  unlink(name);
  ASSERT_EQ(n, static_cast<ssize_t>(patched.size()));
  EXPECT_EQ(std::memcmp(file.data(), patched.data(), patched.size()), 0);
}

TEST(JpegEncoder, AFailedWriteIsAWriteErrorWithItsErrno) {
  // Linux's /dev/full opens normally but fails writes with ENOSPC.
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  Picture p = MakePicture(PixelLayout::kRgb, 300, 300);
  try {
    EncodeToFile(p.Source(), fd);
    ADD_FAILURE() << "no error";
  } catch (const WriteError& e) {
    EXPECT_EQ(e.error(), ENOSPC);
  }
  close(fd);
}

TEST(JpegEncoder, ErrorsOfTheRowsAndOfLibjpegReachTheCaller) {
  Picture p = MakePicture(PixelLayout::kRgb);
  RowSource failing = p.Source();
  failing.row = [](void*, int y) -> const std::uint8_t* {
    if (y == 17) throw std::logic_error("row 17");
    // Static because the returned pointer must outlive the call; 37 * 3 bytes match the default
    // picture's row.
    static const std::vector<std::uint8_t> grey(37 * 3, 128);
    return grey.data();
  };
  EXPECT_THROW(EncodeToMemory(failing), std::logic_error);

  RowSource empty = p.Source();
  empty.width = 0;
  EXPECT_THROW(EncodeToMemory(empty), std::runtime_error);  // libjpeg: empty image
}

}  // namespace
}  // namespace platform::jpeg
