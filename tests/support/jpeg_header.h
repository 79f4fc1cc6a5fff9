// The header fields of a JPEG stream that the tests look at, read with libjpeg.
#pragma once

#include <jpeglib.h>

#include <cstddef>
#include <cstdio>  // jpeglib.h uses FILE and size_t without including their headers
#include <stdexcept>
#include <string_view>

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

}  // namespace quillet::testing
