// The document's PDF as real PDF tools read it: poppler (pdfinfo, pdfimages, pdftotext, pdffonts)
// and qpdf. The pages' JPEGs come out byte for byte, turned as asked; the recognised words are
// found and copied as text; the PDF/A form carries its metadata and colour profile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "service/documents/pdf_document.h"
#include "service/documents/recognition_pool.h"
#include "service/documents/text_recognition.h"
#include "tests/service/documents/text_page.h"
#include "tests/support/run_process.h"

namespace quillet::documents {
namespace {
namespace fs = std::filesystem;
using quillet::testing::RunProcess;
using testing::ReadFile;

std::string Tool(const std::vector<std::string>& argv) {
  const auto r = RunProcess(argv);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err << r.out;
  return r.out;
}

class PdfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HaveTool("/usr/bin/pdftoppm") || !testing::HaveTool("/usr/bin/qpdf")) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("quillet-pdf-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    testing::MakeTextPage(*dir_ / "1.jpg");
    fs::copy_file(*dir_ / "1.jpg", *dir_ / "2.jpg");
    RecognizeToFile(*dir_ / "1.jpg", "eng");
    RecognizeToFile(*dir_ / "2.jpg", "eng");
  }
  static void TearDownTestSuite() {
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "poppler-utils and qpdf are needed";
  }

  fs::path Write(const std::vector<PdfPage>& pages, const PdfOptions& options) {
    const fs::path out = *dir_ / "out.pdf";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    WritePdf(fd, pages, options);
    ::close(fd);
    return out;
  }

  static fs::path* dir_;
};
fs::path* PdfTest::dir_ = nullptr;

TEST_F(PdfTest, RecognisesTheWordsOfTheTestPage) {
  const PageText text = ParsePageText(ReadFile(TextFile(*dir_ / "1.jpg", "eng")));
  std::string all;
  for (const Word& w : text.words) {
    all += w.text + " ";
    EXPECT_GE(w.left, 0);
    EXPECT_LE(w.left + w.width, text.width);
    EXPECT_LE(w.top + w.height, text.height);
  }
  for (const std::string& word : testing::kTextPageWords) {
    EXPECT_NE(all.find(word), std::string::npos) << word << " not in: " << all;
  }
}

// Tesseract's OpenMP threads spin while they wait, and pages already run side by side on the
// pool's threads: with few cores they starve each other. A thread that recognises a page does
// all of it itself, and no threads of OpenMP's are left waiting beside it.
TEST_F(PdfTest, RecognitionStartsNoThreadsOfItsOwn) {
  const auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  const auto before = threads();
  std::ptrdiff_t during = 0;
  std::thread worker([&] {
    RecognizeToFile(*dir_ / "2.jpg", "eng");
    during = threads();  // OpenMP keeps a thread's team until that thread ends
  });
  worker.join();
  EXPECT_EQ(during, before + 1);
  EXPECT_FALSE(ParsePageText(ReadFile(TextFile(*dir_ / "2.jpg", "eng"))).words.empty());
}

TEST(PageTextTest, StoredFormRoundTripsAndRefusesOthers) {
  PageText page{640,
                480,
                {{1, 2, 30, 40,
                  "\xC5\x81\xC3\xB3"
                  "d\xC5\xBA"},
                 {5, 6, 7, 8, "a b"}}};
  const PageText back = ParsePageText(FormatPageText(page));
  ASSERT_EQ(back.words.size(), 2u);
  EXPECT_EQ(back.width, 640);
  EXPECT_EQ(back.words[0].text, page.words[0].text);
  EXPECT_EQ(back.words[1].text, "a b");
  EXPECT_EQ(back.words[1].height, 8);
  for (const char* bad : {"", "0 0\n", "10 10\n1 2 3\n", "10 10\n1 2 3 4 \n"}) {
    EXPECT_THROW(ParsePageText(bad), std::invalid_argument) << bad;
  }
}

struct PdfCase {
  const char* name;
  bool text;
  bool pdfa;
};
void PrintTo(const PdfCase& c, std::ostream* os) { *os << c.name; }

class PdfFormTest : public PdfTest, public ::testing::WithParamInterface<PdfCase> {};

TEST_P(PdfFormTest, ReadByPopplerAndQpdf) {
  const PdfCase c = GetParam();
  PdfOptions options;
  options.title = "Tax return: \xC3\xA9t\xC3\xA9 2025";
  options.pdfa = c.pdfa;
  options.created = 1766150000;
  std::vector<PdfPage> pages = {{*dir_ / "1.jpg", 0, {}}, {*dir_ / "2.jpg", 90, {}}};
  if (c.text) {
    for (auto& p : pages) p.text_file = TextFile(p.jpeg, "eng");
  }
  const fs::path pdf = Write(pages, options);

  // qpdf finds nothing wrong in the structure (it exits 0 only without warnings).
  Tool({"/usr/bin/qpdf", "--check", pdf.string()});
  const std::string info = Tool({"/usr/bin/pdfinfo", "-f", "1", "-l", "2", pdf.string()});
  EXPECT_NE(info.find("Title:           Tax return: \xC3\xA9t\xC3\xA9 2025"), std::string::npos)
      << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages:\\s+2\n"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Page    1 rot:\\s+0\n"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Page    2 rot:\\s+90\n"))) << info;
  // 2550 pixels at 300 dpi: the page's physical width of 8.5 in.
  EXPECT_TRUE(std::regex_search(info, std::regex("Page    1 size:\\s+612 x 220"))) << info;

  // The images are the JPEG files as they are.
  const std::string list = Tool({"/usr/bin/pdfimages", "-list", pdf.string()});
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 4) << list;
  EXPECT_NE(list.find("jpeg"), std::string::npos) << list;
  Tool({"/usr/bin/pdfimages", "-j", pdf.string(), (*dir_ / "img").string()});
  EXPECT_EQ(ReadFile(*dir_ / "img-000.jpg"), ReadFile(*dir_ / "1.jpg"));
  EXPECT_EQ(ReadFile(*dir_ / "img-001.jpg"), ReadFile(*dir_ / "2.jpg"));

  const std::string text = Tool({"/usr/bin/pdftotext", pdf.string(), "-"});
  const std::string fonts = Tool({"/usr/bin/pdffonts", pdf.string()});
  if (c.text) {
    for (const std::string& word : testing::kTextPageWords) {
      EXPECT_NE(text.find(word), std::string::npos) << word << " not in: " << text;
    }
    // A line's words come out in order, with spaces between them.
    EXPECT_NE(text.find("Quillet invoice 4711"), std::string::npos) << text;
    EXPECT_TRUE(
        std::regex_search(fonts, std::regex("GlyphLessFont\\s+CID TrueType\\s+Identity-H\\s+yes")))
        << fonts;
  } else {
    EXPECT_EQ(text.find("Quillet"), std::string::npos) << text;
    EXPECT_EQ(fonts.find("GlyphLessFont"), std::string::npos) << fonts;
  }

  const std::string meta = Tool({"/usr/bin/pdfinfo", "-meta", pdf.string()});
  const std::string raw = ReadFile(pdf);
  if (c.pdfa) {
    EXPECT_NE(meta.find("<pdfaid:part>2</pdfaid:part>"), std::string::npos) << meta;
    EXPECT_NE(meta.find("<pdfaid:conformance>B</pdfaid:conformance>"), std::string::npos);
    EXPECT_NE(meta.find("Tax return: \xC3\xA9t\xC3\xA9 2025</rdf:li>"), std::string::npos) << meta;
    // The output intent's profile is the sRGB profile, embedded whole.
    EXPECT_NE(raw.find("/S /GTS_PDFA1"), std::string::npos);
    const std::string icc =
        Tool({"/usr/bin/qpdf", "--show-object=11", "--filtered-stream-data", pdf.string()});
    EXPECT_EQ(icc, ReadFile("/usr/share/color/icc/sRGB.icc"));
    EXPECT_NE(raw.find("/ID ["), std::string::npos);
  } else {
    EXPECT_EQ(raw.find("/OutputIntents"), std::string::npos);
  }
  // Nothing transparent, ever.
  for (const char* t : {"/SMask", "/CA ", "/ca ", "/Group"}) {
    EXPECT_EQ(raw.find(t), std::string::npos) << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, PdfFormTest,
                         ::testing::Values(PdfCase{"ImageOnly", false, false},
                                           PdfCase{"Searchable", true, false},
                                           PdfCase{"SearchablePdfA", true, true},
                                           PdfCase{"ImageOnlyPdfA", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PdfTest, APageThatIsNoJpegIsAnError) {
  std::ofstream(*dir_ / "bad.jpg") << "not a jpeg";
  const int fd = ::open((*dir_ / "bad.pdf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_THROW(WritePdf(fd, {{*dir_ / "1.jpg", 0, {}}, {*dir_ / "bad.jpg", 0, {}}}, {}),
               std::runtime_error);
  ::close(fd);
}

}  // namespace
}  // namespace quillet::documents
