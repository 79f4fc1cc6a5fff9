// What a PDF needs to know of a JPEG file: its size, components and density (JFIF), read from the
// headers before the scan data. Pure, over bytes, so it is fuzzed alone; the scan page's documents
// and the eSCL endpoint both read their pages with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::jpeg {

struct JpegHeader {
  int width = 0;
  int height = 0;
  int components = 0;  // 1 grey, 3 colour, 4 CMYK
  double x_dpi = 0;    // 0: the file names no density
  double y_dpi = 0;
};

// Nothing when the bytes do not begin a JPEG with a frame header.
std::optional<JpegHeader> ReadJpegHeader(std::string_view bytes);
// The same from the file's first 64 KiB.
std::optional<JpegHeader> ReadJpegHeaderOfFile(const std::filesystem::path& file);

}  // namespace platform::jpeg
