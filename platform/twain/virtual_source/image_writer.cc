/*
 * Turns a TestPage into the three forms the virtual scanner delivers: a BMP file, a JPEG file and
 * a DIB in memory. The page is never held whole for the files: RenderRow fills one row buffer,
 * which is written before the next row is asked for. BMP and DIB share one header and palette
 * builder and store the rows from the bottom up in BGR order, while JPEG takes them from the top
 * down as RGB. The functions share no state, so each call stands alone.
 */
#include "platform/twain/virtual_source/image_writer.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "platform/twain/dib.h"

namespace platform::twain::virtual_source {
namespace {

// Closes the file on early returns. The normal path calls release() and closes by hand, because a
// deleter cannot report a failed fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The positive biHeight is what marks the rows as bottom-up, so both users must store them in that
// order.
BitmapInfoHeader InfoHeader(const TestPage& page, bool colour) {
  const PageGeometry& g = page.geometry();
  BitmapInfoHeader h;
  h.biWidth = g.width;
  h.biHeight = g.height;
  h.biBitCount = colour ? 24 : 8;
  h.biSizeImage = static_cast<std::uint32_t>(DibStride(g.width, h.biBitCount) * g.height);
  h.biXPelsPerMeter = DpiToPelsPerMeter(g.x_dpi);
  h.biYPelsPerMeter = DpiToPelsPerMeter(g.y_dpi);
  h.biClrUsed = colour ? 0 : 256;
  h.biClrImportant = 0;
  return h;
}

std::vector<std::uint8_t> GreyPalette() {
  std::vector<std::uint8_t> palette(256 * 4);
  for (int i = 0; i < 256; ++i) {
    // Entry i is the grey i, so an 8-bit pixel value is its own brightness and RenderRow's grey
    // bytes need no mapping.
    palette[i * 4] = palette[i * 4 + 1] = palette[i * 4 + 2] = static_cast<std::uint8_t>(i);
    palette[i * 4 + 3] = 0;
  }
  return palette;
}

struct JpegError {
  // Must stay the first member: JpegErrorExit casts the jpeg_error_mgr pointer back to the whole
  // JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void JpegErrorExit(j_common_ptr cinfo) {
  // Never return into libjpeg: leave through the jump buffer set up by the caller.
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

}  // namespace

bool WriteBmpFile(const std::string& path, const TestPage& page, bool colour) {
  // Given before the file so that it outlives it: glibc takes no size without a buffer and
  // would write the page in pieces of one file-system block.
  std::vector<char> buffer(256 << 10);
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());
  const BitmapInfoHeader info = InfoHeader(page, colour);
  const std::vector<std::uint8_t> palette = colour ? std::vector<std::uint8_t>() : GreyPalette();
  BitmapFileHeader fh;
  // Pixels start after both headers and the palette: 14 + 40 = 54 for colour, 54 + 1024 = 1078 for
  // grey.
  fh.bfOffBits = static_cast<std::uint32_t>(sizeof(fh) + sizeof(info) + palette.size());
  fh.bfSize = fh.bfOffBits + info.biSizeImage;
  bool ok = std::fwrite(&fh, sizeof(fh), 1, file.get()) == 1 &&
            std::fwrite(&info, sizeof(info), 1, file.get()) == 1 &&
            (palette.empty() || std::fwrite(palette.data(), palette.size(), 1, file.get()) == 1);
  const std::size_t stride = DibStride(info.biWidth, info.biBitCount);
  // RenderRow writes just the pixels, so the padding bytes at the end of the stride keep these
  // zeros in each row.
  std::vector<std::uint8_t> row(stride, 0);
  for (int y = info.biHeight - 1; ok && y >= 0; --y) {
    page.RenderRow(y, colour, /*bgr=*/true, row.data());
    ok = std::fwrite(row.data(), stride, 1, file.get()) == 1;
  }
  // fclose flushes the buffer, so a full disk may show up only here. It stands before ok so that
  // the file is closed after a failed write too.
  return std::fclose(file.release()) == 0 && ok;
}

bool WriteJpegFile(const std::string& path, const TestPage& page, bool colour) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  const PageGeometry& g = page.geometry();
  jpeg_compress_struct cinfo;
  JpegError error;
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = JpegErrorExit;
  // Objects with destructors are set up before setjmp and nothing is created after it.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(g.width) * (colour ? 3 : 1));
  // A libjpeg error during the calls below comes back here with 1; the File object then closes the
  // stream.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file.get());
  cinfo.image_width = static_cast<JDIMENSION>(g.width);
  cinfo.image_height = static_cast<JDIMENSION>(g.height);
  cinfo.input_components = colour ? 3 : 1;
  cinfo.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
  // Needs in_color_space already set, and overwrites quality and density, so those follow it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.density_unit = 1;  // dots per inch
  cinfo.X_density = static_cast<UINT16>(g.x_dpi + 0.5);
  cinfo.Y_density = static_cast<UINT16>(g.y_dpi + 0.5);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < g.height; ++y) {
    page.RenderRow(y, colour, /*bgr=*/false, row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(file.release()) == 0;
}

void* MakeDib(const TestPage& page, bool colour) {
  const BitmapInfoHeader info = InfoHeader(page, colour);
  const std::vector<std::uint8_t> palette = colour ? std::vector<std::uint8_t>() : GreyPalette();
  const std::size_t size = sizeof(info) + palette.size() + info.biSizeImage;
  auto* block = static_cast<std::uint8_t*>(std::malloc(size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &info, sizeof(info));
  if (!palette.empty()) std::memcpy(block + sizeof(info), palette.data(), palette.size());
  std::uint8_t* bits = block + sizeof(info) + palette.size();
  const std::size_t stride = DibStride(info.biWidth, info.biBitCount);
  for (int y = 0; y < info.biHeight; ++y) {
    // Row 0 is the top of the page and goes last: with 3 rows it lands at 2 * stride.
    std::uint8_t* row = bits + (info.biHeight - 1 - y) * stride;
    page.RenderRow(y, colour, /*bgr=*/true, row);
    // malloc leaves the block uninitialised, so the padding of each row is cleared here.
    std::memset(row + (colour ? 3 : 1) * static_cast<std::size_t>(info.biWidth), 0,
                stride - (colour ? 3 : 1) * static_cast<std::size_t>(info.biWidth));
  }
  return block;
}

}  // namespace platform::twain::virtual_source
