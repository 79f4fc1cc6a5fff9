#include "service/http_routing.h"

#include <vector>

#include "platform/ascii.h"

namespace quillet {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::filesystem::path> ContainedFilePath(const std::filesystem::path& docroot,
                                                       std::string_view document) {
  if (document.find('\0') != std::string_view::npos) return std::nullopt;
  std::string root = docroot.lexically_normal().generic_string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The file path is the folder's text followed by the Document's, so a Document without a
  // leading separator runs into the folder's last name and lands beside it, outside.
  const std::string full =
      root + (document == "/" ? std::string("/index.html") : std::string(document));

  std::vector<std::string_view> segments;
  std::string_view rest = full;
  bool names_folder = false;
  while (true) {
    std::size_t sep = 0;
    while (sep < rest.size() && !IsSeparator(rest[sep])) ++sep;
    const std::string_view segment = rest.substr(0, sep);
    const bool last = sep >= rest.size();
    names_folder = segment.empty() || segment == "." || segment == "..";
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(sep + 1);
  }
  if (names_folder) return std::nullopt;

  std::vector<std::string_view> root_segments;
  {
    std::string_view r = root;
    while (!r.empty()) {
      std::size_t sep = 0;
      while (sep < r.size() && !IsSeparator(r[sep])) ++sep;
      const std::string_view segment = r.substr(0, sep);
      if (!segment.empty()) root_segments.push_back(segment);
      if (sep >= r.size()) break;
      r.remove_prefix(sep + 1);
    }
  }
  if (segments.size() <= root_segments.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_segments.size(); ++i) {
    if (segments[i] != root_segments[i]) return std::nullopt;
  }
  std::filesystem::path path = docroot.lexically_normal();
  for (std::size_t i = root_segments.size(); i < segments.size(); ++i) {
    path /= std::string(segments[i]);
  }
  return path;
}

std::string ContentTypeForFile(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string_view ext =
      dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
  if (ext == ".jpg" || ext == ".gif" || ext == ".png") return "image/jpeg";
  if (ext == ".htm" || ext == ".html") return "text/html";
  return "";
}

std::string UpperAscii(std::string_view text) { return platform::AsciiUpper(text); }

bool IsEsclDocument(std::string_view document) {
  constexpr std::string_view kRoot = "/eSCL";
  return document == kRoot || document.starts_with("/eSCL/");
}

}  // namespace quillet

namespace quillet {

bool IsDocumentsDocument(std::string_view document) {
  return document == "/documents" || document.starts_with("/documents/");
}

}  // namespace quillet
