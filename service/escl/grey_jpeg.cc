#include "service/escl/grey_jpeg.h"

#include "platform/jpeg/error_exit.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <stdexcept>

namespace quillet::escl {

namespace {

// Errors leave libjpeg by ErrorExit's longjmp back to Transcode, which reports them as its
// outcome outside libjpeg's frames.
using platform::jpeg::ErrorExit;
using platform::jpeg::ErrorManager;

enum class Outcome { kDone, kAlreadyGrey, kNotYcbcr, kFailed };

// Only trivially destructible objects live in this frame, as the jump back requires.
Outcome Transcode(const unsigned char* in, unsigned long in_size, unsigned char** out,
                  unsigned long* out_size, ErrorManager& err) {
  jpeg_decompress_struct src;
  jpeg_compress_struct dst;
  src.err = jpeg_std_error(&err.pub);
  dst.err = src.err;
  err.pub.error_exit = ErrorExit;
  volatile bool src_made = false;
  volatile bool dst_made = false;
  if (setjmp(err.jump) != 0) {
    if (dst_made) jpeg_destroy_compress(&dst);
    if (src_made) jpeg_destroy_decompress(&src);
    return Outcome::kFailed;
  }
  jpeg_create_decompress(&src);
  src_made = true;
  jpeg_mem_src(&src, in, in_size);
  jpeg_read_header(&src, TRUE);
  Outcome outcome = Outcome::kDone;
  if (src.num_components == 1) {
    outcome = Outcome::kAlreadyGrey;
  } else if (src.num_components != 3 || src.jpeg_color_space != JCS_YCbCr) {
    outcome = Outcome::kNotYcbcr;
  }
  if (outcome != Outcome::kDone) {
    jpeg_destroy_decompress(&src);
    return outcome;
  }
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&src);
  jpeg_create_compress(&dst);
  dst_made = true;
  jpeg_mem_dest(&dst, out, out_size);
  jpeg_copy_critical_parameters(&src, &dst);
  // One component sampled 1x1; Y keeps its own quantisation table.
  const int y_table = dst.comp_info[0].quant_tbl_no;
  jpeg_set_colorspace(&dst, JCS_GRAYSCALE);
  dst.comp_info[0].quant_tbl_no = y_table;
  jpeg_write_coefficients(&dst, coefficients);
  jpeg_finish_compress(&dst);
  jpeg_destroy_compress(&dst);
  jpeg_finish_decompress(&src);
  jpeg_destroy_decompress(&src);
  return Outcome::kDone;
}

}  // namespace

std::string OneChannelJpeg(std::string_view jpeg) {
  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const Outcome outcome = Transcode(reinterpret_cast<const unsigned char*>(jpeg.data()),
                                    static_cast<unsigned long>(jpeg.size()), &out, &out_size, err);
  std::string result;
  if (outcome == Outcome::kDone) result.assign(reinterpret_cast<char*>(out), out_size);
  std::free(out);  // jpeg_mem_dest's buffer, also when the encoder failed half way
  switch (outcome) {
    case Outcome::kDone:
      return result;
    case Outcome::kAlreadyGrey:
      return std::string(jpeg);
    case Outcome::kNotYcbcr:
      throw std::invalid_argument("the JPEG is neither YCbCr nor grey");
    case Outcome::kFailed:
      break;
  }
  throw std::runtime_error(std::string("the JPEG could not be made grey: ") + err.message);
}

}  // namespace quillet::escl
