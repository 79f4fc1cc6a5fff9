// The SANE bridge's JPEG files: a page encoded as its rows come from the device, on a thread of
// its own, so that reading the device and encoding go on side by side. The stream is the one the
// service makes of the BMP file of the same rows (sane_bridge_image.h) with the same density.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/jpeg/jpeg_encoder.h"
#include "platform/twain/sane_bridge/sane_bridge_image.h"

namespace platform::twain::sane_bridge {

// Row `y` of `format`'s page as the encoder takes it: red, green, blue, 3 bytes per pixel, grey
// and lineart as their BMP palette stands for them. `rgb` holds 3 * width bytes and is returned,
// or `src` itself where SANE's row already has that layout.
const std::uint8_t* RgbRow(const ScannedImage& format, const std::uint8_t* src, std::uint8_t* rgb);

class JpegStreamWriter {
 public:
  // Creates or empties `path` and starts the encoder for the page `format` describes (its
  // `height` rows announced, more than 0; its pixels are not looked at). Throws
  // std::invalid_argument as EncodeDib does. A file that cannot be written shows in Finish.
  JpegStreamWriter(const ScannedImage& format, const std::string& path,
                   platform::jpeg::Density density);
  // Stops an encoder that was not finished, and waits for it.
  ~JpegStreamWriter();
  JpegStreamWriter(const JpegStreamWriter&) = delete;
  JpegStreamWriter& operator=(const JpegStreamWriter&) = delete;

  // How many rows a block holds.
  int RowsPerBlock() const;
  // A block to read up to RowsPerBlock() rows into (format.bytes_per_line apart); waits while
  // every block is still queued for the encoder. nullptr once the encoder has stopped: Finish
  // tells why.
  std::uint8_t* Block();
  // Hands the first `count` rows of the block Block returned to the encoder.
  void Queue(int count);
  // No more rows: waits for the encoder and closes the file. Rows short of the announced height
  // are encoded white, as blank paper. False when no row came; rethrows what stopped the encoder
  // (platform::jpeg::WriteError for a failed write). The caller removes the file on failure.
  bool Finish();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace platform::twain::sane_bridge
