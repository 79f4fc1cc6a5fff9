/*
 * Finds a JPEG's pixel size, component count and density by walking its marker segments from the
 * start, without decoding any image data. ReadJpegHeaderOfFile loads the beginning of a file and
 * hands it to ReadJpegHeader, which hops from segment to segment by their length fields. Density
 * is picked up on the way if its segment comes first, and the first frame header ends the walk.
 */
#include "platform/jpeg/jpeg_header.h"

#include <fstream>
#include <string>

namespace platform::jpeg {
namespace {

unsigned Byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
unsigned Word(std::string_view s, std::size_t i) { return (Byte(s, i) << 8) | Byte(s, i + 1); }

}  // namespace

std::optional<JpegHeader> ReadJpegHeader(std::string_view jpeg) {
  if (jpeg.size() < 4 || Byte(jpeg, 0) != 0xFF || Byte(jpeg, 1) != 0xD8) return std::nullopt;
  JpegHeader h;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    if (Byte(jpeg, i) != 0xFF) return std::nullopt;
    const unsigned marker = Byte(jpeg, i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    const std::size_t length = Word(jpeg, i + 2);
    // The length counts its own two bytes but not the marker, so 16 leaves a segment of 14 bytes.
    // The check also keeps substr and the next step inside the data.
    if (length < 2 || i + 2 + length > jpeg.size()) return std::nullopt;
    const std::string_view segment = jpeg.substr(i + 4, length - 2);
    if (marker == 0xE0 && segment.size() >= 12 &&
        segment.substr(0, 5) == std::string_view("JFIF\0", 5)) {
      const unsigned unit = Byte(segment, 7);
      const double x = Word(segment, 8), y = Word(segment, 10);
      if (unit == 1) {
        h.x_dpi = x;
        h.y_dpi = y;
      } else if (unit == 2) {
        // Unit 2 is dots per centimetre: 100 becomes 254 dpi.
        h.x_dpi = x * 2.54;
        h.y_dpi = y * 2.54;
      }
    }
    // Start-of-frame markers: C0 to CF except DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (segment.size() < 6) return std::nullopt;
      h.height = static_cast<int>(Word(segment, 1));
      h.width = static_cast<int>(Word(segment, 3));
      h.components = static_cast<int>(Byte(segment, 5));
      if (h.width == 0 || h.height == 0 ||
          (h.components != 1 && h.components != 3 && h.components != 4)) {
        return std::nullopt;
      }
      return h;
    }
    i += 2 + length;
  }
  return std::nullopt;
}

std::optional<JpegHeader> ReadJpegHeaderOfFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(64 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer makes read fail, yet gcount still tells how many bytes came.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return ReadJpegHeader(head);
}

}  // namespace platform::jpeg
