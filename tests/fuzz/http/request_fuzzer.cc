// Fuzzes what the server does with a client's bytes before any handler runs: the HTTP parser with
// our limits, the request values taken from the target, where a Document may lead in docroot, and
// the scan request a STARTSCAN query becomes.

// Boost 1.74 with GCC 12 needs <utility> ahead of Asio and Beast.
#include <utility>
// (kept apart so that include sorting leaves it first)

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/request_decode.h"
#include "service/http_routing.h"
#include "service/scan_request.h"

namespace {

namespace bhttp = boost::beast::http;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckDocument(std::string_view target) {
  const std::string document = platform::http::DecodeDocument(target);
  Check(platform::http::ValidUtf8(document) == document);
  const std::string_view query = platform::http::TargetQuery(target);
  if (target.find('?') != std::string_view::npos) {
    Check(std::string(platform::http::TargetPath(target)) + "?" + std::string(query) ==
          std::string(target));
  } else {
    Check(query.empty());
  }
  static const std::filesystem::path docroot = "/srv/quillet/docroot";
  if (const auto file = quillet::ContainedFilePath(docroot, document)) {
    const std::filesystem::path normal = file->lexically_normal();
    Check(normal == *file);
    const auto rel = file->lexically_relative(docroot);
    Check(!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".");
    for (const auto& part : rel) Check(part != ".." && part != ".");
  }
  const std::string upper = quillet::UpperAscii(query);
  Check(upper.size() == query.size());
  // The query read as STARTSCAN's fields: a frame, or the reason there is none.
  const quillet::ScanRequest scan = quillet::PageScanRequest(upper, {});
  Check(scan.frame.inches.has_value() == scan.frame.error.empty());
  quillet::AsksForQueuePlace(upper);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The bytes as a target of their own, whether or not the parser would take them.
  CheckDocument(input.substr(0, input.find_first_of("\r\n ")));

  // The bytes as a request, fed in two pieces split where the first byte says.
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(1024 * 1024);
  parser.eager(true);
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  std::string pending(input.substr(0, split));
  std::string_view later = input.substr(split);
  char scratch[512];
  for (int round = 0; round < 64; ++round) {
    if (!parser.is_header_done() || !parser.is_done()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
    }
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) {
      if (later.empty()) break;
      pending.append(later);
      later = {};
      continue;
    }
    if (ec || parser.is_done()) break;
  }
  if (parser.is_header_done()) {
    const auto target = parser.get().target();
    CheckDocument(std::string_view(target.data(), target.size()));
  }
  return 0;
}
