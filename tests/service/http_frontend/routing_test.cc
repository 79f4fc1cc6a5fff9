/*
 * Checks how request text becomes a file below the docroot, a content type or upper-case text. One
 * table of documents drives the path checks: each case goes through ContainedFilePath, with and
 * without a trailing separator on the folder, and through ContainedRelativePath, and the outcomes
 * must agree. Only strings and paths are worked on; nothing here creates the files named.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/http_routing.h"

namespace quillet {
namespace {

struct PathCase {
  std::string document;
  std::optional<std::string> file;  // relative to docroot; nothing: read as a command
};

// gtest finds this by argument-dependent lookup, so it must stay in PathCase's namespace; a
// failure then shows the document.
void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.document << '"'; }

class Containment : public testing::TestWithParam<PathCase> {};

TEST_P(Containment, FilePathStaysInsideDocroot) {
  const PathCase& c = GetParam();
  const std::filesystem::path docroot = "/srv/quillet/docroot";
  const auto got = ContainedFilePath(docroot, c.document);
  if (c.file) {
    ASSERT_TRUE(got.has_value());
    // The full path is expected: /tmp\a.jpg gives /srv/quillet/docroot/tmp/a.jpg.
    EXPECT_EQ(*got, docroot / *c.file);
  } else {
    EXPECT_FALSE(got.has_value()) << *got;
  }
  // The same with a trailing separator on the folder.
  const auto again = ContainedFilePath("/srv/quillet/docroot/", c.document);
  EXPECT_EQ(again.has_value(), c.file.has_value());
  // And as the server asks for it: relative, from the folder's text made once.
  for (const char* folder : {"/srv/quillet/docroot", "/srv/quillet/docroot/"}) {
    // Two empty optionals compare equal, so this line covers accepted and refused documents alike.
    EXPECT_EQ(ContainedRelativePath(DocrootText(folder), c.document), c.file) << folder;
  }
}

// Where the path ends up decides, not whether it holds "..": /../docroot/a.txt leaves the folder,
// comes back and is accepted, while /../secret.txt is refused. The length 16 keeps the embedded
// NUL in the last document (11 + 1 + 4 characters); without it the string would end at .html and
// be accepted. Tests are named by index because gtest names cannot hold slashes or dots.
INSTANTIATE_TEST_SUITE_P(
    Documents, Containment,
    testing::Values(PathCase{"/", "index.html"}, PathCase{"/index.html", "index.html"},
                    PathCase{"/tmp/45901.5.jpg", "tmp/45901.5.jpg"},
                    PathCase{"/tmp\\a.jpg", "tmp/a.jpg"}, PathCase{"//tmp//a.jpg", "tmp/a.jpg"},
                    PathCase{"/./a.txt", "a.txt"}, PathCase{"/tmp/../index.html", "index.html"},
                    PathCase{"/tmp\\..\\index.html", "index.html"},
                    PathCase{"/../docroot/a.txt", "a.txt"}, PathCase{"/...", "..."},
                    PathCase{"/../secret.txt", std::nullopt},
                    PathCase{"/tmp/..\\..\\secret.txt", std::nullopt},
                    PathCase{"\\..\\secret.txt", std::nullopt},
                    PathCase{"/tmp/../../secret.txt", std::nullopt},
                    PathCase{"/..\\docroot\\..\\..\\etc\\passwd", std::nullopt},
                    PathCase{"/../../../../../../etc/passwd", std::nullopt},
                    // Without a leading separator the Document runs into the folder's own name.
                    PathCase{"index.html", std::nullopt}, PathCase{"X/secret.txt", std::nullopt},
                    PathCase{"", std::nullopt},
                    // Folders, however they are named, are not files.
                    PathCase{"/tmp/", std::nullopt}, PathCase{"/tmp\\", std::nullopt},
                    PathCase{"/tmp/.", std::nullopt}, PathCase{"/tmp/..", std::nullopt},
                    PathCase{"/index.html/", std::nullopt}, PathCase{"/..", std::nullopt},
                    PathCase{std::string("/index.html\0.jpg", 16), std::nullopt}),
    [](const auto& info) { return "document" + std::to_string(info.index); });

// The last extension alone decides, and its case counts: a.tar.jpg matches, x.jpg.txt and a.JPG do
// not. A bare .htm matches too, although std::filesystem's extension() finds none in such a name.
TEST(ContentTypeForFile, ExactExtensionTable) {
  const std::pair<const char*, const char*> cases[] = {{"a.jpg", "image/jpeg"},
                                                       {"a.gif", "image/jpeg"},
                                                       {"a.png", "image/jpeg"},
                                                       {"a.htm", "text/html"},
                                                       {"a.html", "text/html"},
                                                       {"a.JPG", ""},
                                                       {"a.jpeg", ""},
                                                       {"a.HTML", ""},
                                                       {"a.txt", ""},
                                                       {"jpg", ""},
                                                       {"a.tar.jpg", "image/jpeg"},
                                                       {"x.jpg.txt", ""},
                                                       {"45901.5.jpg", "image/jpeg"},
                                                       {".htm", "text/html"}};
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(ContentTypeForFile(std::filesystem::path("/d/tmp") / name), type) << name;
  }
}

TEST(UpperAscii, OnlyAsciiLettersChange) {
  EXPECT_EQ(UpperAscii("startscan;300;0|0|8.5|11;color"), "STARTSCAN;300;0|0|8.5|11;COLOR");
  // The escape %3b is upper-cased as text, not decoded, and the UTF-8 bytes above 0x7F must come
  // through unchanged.
  EXPECT_EQ(UpperAscii("getpar%3b\xC3\xA9\xC3\xBF{}"), "GETPAR%3B\xC3\xA9\xC3\xBF{}");
}

}  // namespace
}  // namespace quillet
