// The documents endpoint's readings of what a client sends: query values, page lists, the file
// name made from a document's name, and the JPEG headers of the pages it copies in. None may
// crash, and what they return keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/documents/documents_request.h"
#include "platform/jpeg/jpeg_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::documents;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"pages", "name", "lang", "src"}) {
    const std::string value = QueryValue(input, name);
    if (value.size() > input.size()) std::abort();
  }
  if (const auto pages = ParsePageList(input)) {
    for (const auto& [page, turn] : *pages) {
      if (page < 1 || (turn != 0 && turn != 90 && turn != 180 && turn != 270)) std::abort();
    }
  }
  const std::string file = SafeFileName(input);
  if (file.size() < 5 || file.size() > 104 || !file.ends_with(".pdf") ||
      file.find_first_of("/\\\"\r\n") != std::string::npos) {
    std::abort();
  }
  const std::string json = JsonString(input);
  if (json.front() != '"' || json.back() != '"') std::abort();
  if (const auto header = platform::jpeg::ReadJpegHeader(input)) {
    if (header->width <= 0 || header->height <= 0) std::abort();
  }
  return 0;
}
