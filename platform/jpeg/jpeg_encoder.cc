#include "platform/jpeg/jpeg_encoder.h"

#include "platform/jpeg/error_exit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

// After <cstdio>: jpeglib.h uses FILE and size_t without including their headers.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace platform::jpeg {

namespace {

constexpr int kQuality = 90;

// Errors leave libjpeg by ErrorExit's longjmp to RunCompressor, which throws from there.

void IgnoreMessage(j_common_ptr) {}

// Collects the encoded stream in a vector that grows by doubling.
struct VectorDestination {
  jpeg_destination_mgr pub;
  JpegBytes* out;
  std::size_t initial_size;
};

bool Grow(JpegBytes& out, std::size_t size) noexcept {
  try {
    out.resize(size);
    return true;
  } catch (...) {
    return false;
  }
}

void InitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  if (!Grow(*dest->out, dest->initial_size)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = dest->out->data();
  dest->pub.free_in_buffer = dest->out->size();
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  const std::size_t used = dest->out->size();
  if (!Grow(*dest->out, used * 2)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = dest->out->data() + used;
  dest->pub.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
}

// Writes the encoded stream to a file through a small buffer, so that the stream is never held
// whole. A failed write leaves by the error exit with the errno kept.
struct FileDestination {
  jpeg_destination_mgr pub;
  int fd;
  int error;
  std::uint8_t buffer[256 * 1024];
};

bool WriteAll(FileDestination* dest, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(dest->fd, dest->buffer + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      dest->error = w < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

void InitFileDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
}

boolean EmptyFileBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
  if (!WriteAll(dest, sizeof dest->buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
  return TRUE;
}

void TermFileDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
  if (!WriteAll(dest, sizeof dest->buffer - dest->pub.free_in_buffer)) {
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

J_COLOR_SPACE SpaceOf(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::kBgr:
      return JCS_EXT_BGR;
    case PixelLayout::kBgrx:
      return JCS_EXT_BGRX;
    case PixelLayout::kRgb:
      break;
  }
  return JCS_RGB;
}

// Everything that libjpeg may leave by longjmp happens in this frame, which owns nothing that
// needs destroying; the caller destroys the compressor on both paths.
bool RunCompressor(jpeg_compress_struct* cinfo, ErrorManager* err, jpeg_destination_mgr* dest,
                   const RowSource* source) {
  if (setjmp(err->jump)) return false;
  jpeg_create_compress(cinfo);
  cinfo->dest = dest;
  cinfo->image_width = static_cast<JDIMENSION>(source->width);
  cinfo->image_height = static_cast<JDIMENSION>(source->height);
  cinfo->input_components = source->layout == PixelLayout::kBgrx ? 4 : 3;
  cinfo->in_color_space = SpaceOf(source->layout);
  jpeg_set_defaults(cinfo);
  cinfo->dct_method = JDCT_FLOAT;
  jpeg_set_quality(cinfo, kQuality, TRUE);
  if (source->density) {
    // The same bytes as the density patch of a stream made without it.
    cinfo->density_unit = 1;
    cinfo->X_density = source->density->x;
    cinfo->Y_density = source->density->y;
  }
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(source->row(source->context, static_cast<int>(cinfo->next_scanline)));
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// Runs the compressor into `dest`; throws std::runtime_error with libjpeg's message.
void Compress(const RowSource& source, jpeg_destination_mgr* dest) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  ErrorManager err;
  std::memset(&err, 0, sizeof err);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.output_message = IgnoreMessage;
  bool ok = false;
  try {
    ok = RunCompressor(&cinfo, &err, dest, &source);
  } catch (...) {
    jpeg_destroy_compress(&cinfo);
    throw;
  }
  jpeg_destroy_compress(&cinfo);
  if (!ok) throw std::runtime_error(err.message);
}

}  // namespace

WriteError::WriteError(int error)
    : std::runtime_error(std::string("writing the JPEG stream: ") + std::strerror(error)),
      error_(error) {}

JpegBytes EncodeToMemory(const RowSource& source) {
  JpegBytes out;
  VectorDestination dest;
  std::memset(&dest, 0, sizeof dest);
  dest.pub.init_destination = InitDestination;
  dest.pub.empty_output_buffer = EmptyOutputBuffer;
  dest.pub.term_destination = TermDestination;
  dest.out = &out;
  // A quarter of the pixel bytes covers any quality-90 scan but noise; pages that the stream does
  // not reach are never touched. The buffer doubles past that.
  dest.initial_size = static_cast<std::size_t>(std::max(source.width, 0)) * 3 *
                          static_cast<std::size_t>(std::max(source.height, 0)) / 4 +
                      65536;
  Compress(source, &dest.pub);
  return out;
}

void EncodeToFile(const RowSource& source, int fd) {
  auto dest = std::make_unique<FileDestination>();
  dest->pub.init_destination = InitFileDestination;
  dest->pub.empty_output_buffer = EmptyFileBuffer;
  dest->pub.term_destination = TermFileDestination;
  dest->fd = fd;
  dest->error = 0;
  try {
    Compress(source, &dest->pub);
  } catch (const std::runtime_error&) {
    if (dest->error == 0) throw;
    throw WriteError(dest->error);
  }
}

}  // namespace platform::jpeg
