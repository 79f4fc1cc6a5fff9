// libjpeg's error exit for code that calls the library: it must not return into the library, and
// a C++ exception must not unwind through its C frames, so it formats the message and leaves by
// longjmp to the caller's setjmp, which turns the failure into an exception outside libjpeg.
#pragma once

// After <cstdio>: jpeglib.h uses FILE and size_t without including their headers.
// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

namespace platform::jpeg {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

inline void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

}  // namespace platform::jpeg
