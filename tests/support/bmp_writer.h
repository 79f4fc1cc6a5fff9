// Writes a device-independent bitmap behind a BITMAPFILEHEADER: the BMP files that tests and
// benchmarks hand to image finishing as a file transfer would leave them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>

#include "service/bmp_file.h"

namespace quillet::testing {

// Throws std::runtime_error for a malformed DIB (as the service judges it) or a failed write.
inline void WriteDibAsBmp(std::span<const std::uint8_t> dib, const std::filesystem::path& path) {
  const std::uint32_t pixel_offset = DibFilePixelOffset(dib);
  const auto file_size = static_cast<std::uint32_t>(14 + dib.size());
  std::uint8_t header[14] = {'B', 'M'};
  for (int i = 0; i < 4; ++i) {
    header[2 + i] = static_cast<std::uint8_t>(file_size >> (8 * i));
    header[10 + i] = static_cast<std::uint8_t>(pixel_offset >> (8 * i));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(dib.data()), static_cast<std::streamsize>(dib.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace quillet::testing
