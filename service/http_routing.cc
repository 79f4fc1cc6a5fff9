/*
 * Decides from text alone which endpoint a request path belongs to, which file under docroot it
 * names and what content type that file gets. ContainedRelativePath does the main work: it joins
 * docroot's text and the path, resolves the segments, and accepts the result only if it still
 * begins with docroot's own segments. Nothing here touches the disk or keeps state, so symbolic
 * links are left to the caller.
 */
#include "service/http_routing.h"

#include <vector>

#include "platform/ascii.h"

namespace quillet {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Normalizing keeps a trailing slash, so it is stripped here: with "/srv/www/" a Document "x"
// would join to a path inside the folder instead of "/srv/wwwx" beside it. A bare "/" stays.
std::string DocrootText(const std::filesystem::path& docroot) {
  std::string root = docroot.lexically_normal().generic_string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::optional<std::string> ContainedRelativePath(std::string_view root, std::string_view document) {
  if (document.find('\0') != std::string_view::npos) return std::nullopt;
  // The file path is the folder's text followed by the Document's, so a Document without a
  // leading separator runs into the folder's last name and lands beside it, outside.
  std::string full;
  full.reserve(root.size() + document.size() + 11);
  full.append(root);
  full.append(document == "/" ? std::string_view("/index.html") : document);

  std::vector<std::string_view> segments;
  std::string_view rest = full;
  bool names_folder = false;
  while (true) {
    std::size_t sep = 0;
    while (sep < rest.size() && !IsSeparator(rest[sep])) ++sep;
    const std::string_view segment = rest.substr(0, sep);
    const bool last = sep >= rest.size();
    // Overwritten on each pass, so after the loop it describes the last segment: "/tmp/" ends in
    // an empty one and is refused.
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

  // Whole segments are compared: with root "/srv/www", "/srv/wwwx/a.jpg" fails at "wwwx", while a
  // Document "/tmp/../a.jpg" leaves srv, www, a.jpg and yields "a.jpg".
  std::size_t root_count = 0;
  {
    std::string_view r = root;
    while (!r.empty()) {
      std::size_t sep = 0;
      while (sep < r.size() && !IsSeparator(r[sep])) ++sep;
      const std::string_view segment = r.substr(0, sep);
      if (!segment.empty()) {
        if (root_count >= segments.size() || segments[root_count] != segment) return std::nullopt;
        ++root_count;
      }
      if (sep >= r.size()) break;
      r.remove_prefix(sep + 1);
    }
  }
  // An empty Document resolves to docroot itself and leaves no file name to return.
  if (segments.size() <= root_count) return std::nullopt;
  std::string relative;
  for (std::size_t i = root_count; i < segments.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative.append(segments[i]);
  }
  return relative;
}

std::optional<std::filesystem::path> ContainedFilePath(const std::filesystem::path& docroot,
                                                       std::string_view document) {
  const auto relative = ContainedRelativePath(DocrootText(docroot), document);
  if (!relative) return std::nullopt;
  return docroot.lexically_normal() / *relative;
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
  // The slash in the prefix keeps names such as "/eSCLx" out.
  return document == kRoot || document.starts_with("/eSCL/");
}

}  // namespace quillet

namespace quillet {

bool IsDocumentsDocument(std::string_view document) {
  return document == "/documents" || document.starts_with("/documents/");
}

}  // namespace quillet
