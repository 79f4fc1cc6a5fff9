/*
 * Checks that Docroot serves regular files whose resolved place lies beneath its folder, and gives
 * nothing for the other names tried. The test builds a real tree in a temporary folder, with a
 * secret beside the root and links that lead in, out, and out and back again, then opens names
 * through it. The caller's predicate can refuse a name as well, here one ending in .part.
 */
#include "platform/http/docroot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform::http {
namespace {

namespace fs = std::filesystem;

std::string Contents(Docroot::Served& served) {
  auto file = Docroot::Share(served);
  return file->ReadAll();
}

// What opening each name beneath a folder gives, for plain files and every kind of link.
TEST(DocrootTest, OpensFilesBeneathTheFolderAndNothingThatLeadsOut) {
  std::string tmpl = (fs::temp_directory_path() / "quillet-docroot-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Taken after mkdtemp, which writes the unique name over the X's in place.
  const fs::path base = tmpl;
  const fs::path root = base / "docroot";
  fs::create_directories(root / "tmp");
  std::ofstream(root / "index.html") << "index";
  std::ofstream(root / "tmp" / "a.jpg.part") << "half";
  std::ofstream(base / "secret.txt") << "SECRET";
  fs::create_symlink(base / "secret.txt", root / "out.txt");
  fs::create_symlink("../secret.txt", root / "rel-out.txt");
  fs::create_symlink(root / "index.html", root / "abs-in.html");
  fs::create_symlink("../index.html", root / "tmp" / "rel-in.html");
  fs::create_symlink("a.jpg.part", root / "tmp" / "half.jpg");
  fs::create_directory_symlink(base, root / "up");
  // A plain open of a fifo for reading blocks until a writer comes, and here there is none.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  Docroot docroot(root);
  // True refuses the name. half.jpg passes by its own name and is refused for its target,
  // a.jpg.part.
  const auto part = [](const fs::path& name) { return name.extension() == ".part"; };
  struct Case {
    const char* relative;
    const char* contents;  // nullptr: nothing is served
  };
  const Case cases[] = {
      {"index.html", "index"},
      {"abs-in.html", "index"},
      {"tmp/rel-in.html", "index"},
      {"up/docroot/index.html", "index"},  // out and back in
      {"out.txt", nullptr},
      {"rel-out.txt", nullptr},
      {"up/secret.txt", nullptr},
      {"tmp", nullptr},   // a folder
      {"pipe", nullptr},  // no regular file, and never waited on
      {"missing.html", nullptr},
      {"tmp/a.jpg.part", nullptr},
      {"tmp/half.jpg", nullptr},  // resolves to a refused name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto served = docroot.Open(c.relative, part);
    ASSERT_EQ(served.has_value(), c.contents != nullptr);
    if (served) EXPECT_EQ(Contents(*served), c.contents);
  }
  // remove_all deletes links without following them, so "up", which points back at base, makes no
  // loop.
  fs::remove_all(base);
}

}  // namespace
}  // namespace platform::http
