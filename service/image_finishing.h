// Image finishing: a scanned BMP becomes the JPEG the client downloads, carrying the scan
// resolution in its JFIF header. The encoder's settings are fixed (platform/jpeg): libjpeg's
// defaults, quality 90 with baseline tables, the floating-point DCT, JFIF 1.01 with the
// density in dots per inch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "platform/jpeg/jpeg_encoder.h"
#include "service/bmp_file.h"

namespace quillet {

// Loads the BMP at `bmpPath`, encodes it with the scan resolution (read through
// `read_scan_resolution`, which must lie in 0..65535, else std::out_of_range) as its density, and
// writes `jpegPath`. The BMP is deleted afterwards whatever happened; errors go to the caller.
// The bitmap is read row by row while it is encoded, and the stream written to `jpegPath` as it is
// made (the density set by the encoder): neither the pixels nor the JPEG are held whole. The file
// is created or emptied and held for this writer alone (platform::SystemError with
// ERROR_SHARING_VIOLATION when another program holds it open), and removed when encoding or
// writing fails.
void ConvertBmpToJpeg(const std::filesystem::path& bmpPath, const std::filesystem::path& jpegPath,
                      const std::function<int()>& read_scan_resolution);

// The same for a bitmap in memory as native transfer delivers it (`dib`: BITMAPINFOHEADER or
// larger, palette or masks, pixel rows), encoded from its rows where they lie, with no file in
// between. The JPEG is the one ConvertBmpToJpeg makes of the same bitmap saved as a file.
void ConvertDibToJpeg(std::span<const std::uint8_t> dib, const std::filesystem::path& jpegPath,
                      const std::function<int()>& read_scan_resolution);

}  // namespace quillet
