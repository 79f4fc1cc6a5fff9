// The header fields of a JPEG stream that the tests look at, read with libjpeg.
#pragma once

#include <jpeglib.h>

#include <cstddef>
#include <cstdio>  // jpeglib.h uses FILE and size_t without including their headers
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quillet::testing {

struct JpegHeader {
  int width = 0, height = 0, components = 0;
  int density_unit = 0, x_density = 0, y_density = 0;
};

// libjpeg's own error exit ends the process, so anything that does not begin like a JPEG
// stream is refused before it reaches the library.
inline JpegHeader ReadJpegHeader(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 2) != "\xFF\xD8") {
    throw std::invalid_argument("not a JPEG stream");
  }
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  const JpegHeader h{static_cast<int>(cinfo.image_width),
                     static_cast<int>(cinfo.image_height),
                     cinfo.num_components,
                     cinfo.density_unit,
                     cinfo.X_density,
                     cinfo.Y_density};
  jpeg_destroy_decompress(&cinfo);
  return h;
}

// Row `y` (0 = top) of a JPEG stream, decoded to RGB (three bytes a pixel); empty when the
// image has fewer rows.
inline std::vector<unsigned char> ReadJpegRow(std::string_view bytes, int y) {
  if (bytes.size() < 4 || bytes.substr(0, 2) != "\xFF\xD8") {
    throw std::invalid_argument("not a JPEG stream");
  }
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  std::vector<unsigned char> row(static_cast<std::size_t>(cinfo.output_width) * 3), wanted;
  while (cinfo.output_scanline < cinfo.output_height) {
    const int n = static_cast<int>(cinfo.output_scanline);
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (n == y) wanted = row;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return wanted;
}

// The number the virtual scanner's feeder draws on a page: black squares along its top edge,
// counted in the row 0.2 inch down (`dpi` the scan's resolution).
inline int VirtualPageMark(std::string_view jpeg, int dpi) {
  const std::vector<unsigned char> row = ReadJpegRow(jpeg, dpi / 5);
  // A square is a run of black a fifth of an inch wide; the page's grid lines are one pixel of
  // dark grey, which the encoder may darken but not widen.
  const int min_run = dpi / 10;
  int marks = 0, run = 0;
  for (std::size_t x = 0; x + 2 < row.size(); x += 3) {
    const bool black = row[x] < 48 && row[x + 1] < 48 && row[x + 2] < 48;
    run = black ? run + 1 : 0;
    if (run == min_run) ++marks;
  }
  return marks;
}

}  // namespace quillet::testing
