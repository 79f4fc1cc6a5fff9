// Image finishing: a scanned BMP becomes the JPEG the client downloads, carrying the scan
// resolution in its JFIF header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/jpeg/jpeg_encoder.h"
#include "service/bmp_file.h"

namespace quillet {

// An encoded JPEG stream (its buffer grows without zeroing what it has not written yet).
using JpegBytes = platform::jpeg::JpegBytes;

// Encodes RGB rows with the fixed settings: libjpeg's defaults, quality 90 with baseline tables,
// the floating-point DCT (YCbCr 2x2/1x1/1x1, standard Huffman tables, JFIF 1.01 with density
// unit 0 and 1 x 1). Throws std::runtime_error with libjpeg's message when encoding fails.
JpegBytes EncodeJpeg(const RgbImage& image);
// The same for a bitmap read row by row, its rows handed to the encoder as they are stored where
// the encoder takes that layout; the stream is the one EncodeJpeg makes of the same pixels as RGB.
// Also throws what reading a row throws.
JpegBytes EncodeJpeg(BmpRows& rows);

// Holds either pixels waiting to be encoded or an encoded stream. Once it holds a stream, saving
// writes exactly those bytes.
class JpegImage {
 public:
  // Takes the pixels over (no copy is made).
  void Assign(RgbImage pixels);
  void LoadFromStream(JpegBytes stream);
  bool Encoded() const { return stream_.has_value(); }
  // The encoded stream; encodes the pixels first, and then lets them go, if it is not encoded yet.
  JpegBytes& Stream();
  // Creates or empties `path` and writes the stream, holding the file for this writer alone.
  // Throws platform::SystemError (ERROR_SHARING_VIOLATION when another program holds the file
  // open).
  void SaveToFile(const std::filesystem::path& path);

 private:
  RgbImage pixels_;
  std::optional<JpegBytes> stream_;
};

// The offset of "JFIF\0" within the first 50 bytes of `stream`, if it is there.
std::optional<std::size_t> FindJfifIdentifier(const JpegBytes& stream);

// Encodes `image` if needed and sets its JFIF density unit to dots per inch and its densities;
// a stream without the identifier near its start is left as it is.
void SetJpegDensity(JpegImage& image, std::uint16_t xDensity, std::uint16_t yDensity);

// Loads the BMP at `bmpPath`, encodes it with the scan resolution (read through
// `read_scan_resolution`, which must lie in 0..65535, else std::out_of_range) as its density, and
// writes `jpegPath`. The BMP is deleted afterwards whatever happened; errors go to the caller.
// The bitmap is read row by row while it is encoded, and the stream written to `jpegPath` as it is
// made (the density set by the encoder, the same bytes as SetJpegDensity makes): neither the
// pixels nor the JPEG are held whole. The file is taken as JpegImage::SaveToFile takes it, and
// removed when encoding or writing fails.
void ConvertBmpToJpeg(const std::filesystem::path& bmpPath, const std::filesystem::path& jpegPath,
                      const std::function<int()>& read_scan_resolution);

// The same for a bitmap in memory as native transfer delivers it (`dib`: BITMAPINFOHEADER or
// larger, palette or masks, pixel rows), encoded from its rows where they lie, with no file in
// between. The JPEG is the one ConvertBmpToJpeg makes of the file SaveDibAsBmp writes.
void ConvertDibToJpeg(std::span<const std::uint8_t> dib, const std::filesystem::path& jpegPath,
                      const std::function<int()>& read_scan_resolution);

}  // namespace quillet
