// A one-page PDF around a JPEG: the JPEG's bytes become the page's image as they are (DCTDecode,
// no re-encoding), and the page has the image's physical size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillet::escl {

// The PDF, its page `width / dpi` by `height / dpi` inches. Throws std::invalid_argument for bytes
// without a frame header or a dpi below 1.
std::string PdfFromJpeg(std::string_view jpeg, int dpi);

// One PDF of several pages, one JPEG each in order (a feeder's batch); each page has its own
// image's size. One JPEG gives exactly PdfFromJpeg's bytes. Throws as PdfFromJpeg does, and for
// no page at all.
std::string PdfFromJpegs(const std::vector<std::string_view>& jpegs, int dpi);

}  // namespace quillet::escl
