// The virtual scanner's output: a BMP file, a JPEG (JFIF) file, or an in-memory DIB for native
// transfer, each rendered row by row from the test page.
#pragma once

#include <string>

#include "platform/twain/virtual_source/test_page.h"

namespace platform::twain::virtual_source {

// BITMAPFILEHEADER + BITMAPINFOHEADER (+ 256-entry grey palette for 8 bits), bottom-up rows.
// False when the file cannot be written (errno tells why).
bool WriteBmpFile(const std::string& path, const TestPage& page, bool colour);
bool WriteJpegFile(const std::string& path, const TestPage& page, bool colour);

// The DIB of native transfer: one std::malloc block (BITMAPINFOHEADER, palette, rows); nullptr
// when out of memory.
void* MakeDib(const TestPage& page, bool colour);

}  // namespace platform::twain::virtual_source
