// eSCL PDF jobs with the administrator's EsclSearchablePdf on: the installed service scans a page
// with known words (the virtual scanner's picture) and the PDF it hands out carries them, found
// by pdftotext, its grey JPEG of one component embedded as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/support/e2e.h"
#include "tests/service/documents/text_page.h"

namespace quillet::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Settings(int dpi) {
  return std::string(
             R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.0</pwg:Version>)") +
         "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
         "</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
         "<pwg:Width>2550</pwg:Width><pwg:Height>1100</pwg:Height></pwg:ScanRegion>"
         "</pwg:ScanRegions><pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>Grayscale8"
         "</scan:ColorMode><scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>"
         "<scan:XResolution>" +
         std::to_string(dpi) + "</scan:XResolution><scan:YResolution>" + std::to_string(dpi) +
         "</scan:YResolution></scan:ScanSettings>";
}

// The picture, the virtual scanner and the settings are all in place before the service is
// installed and started, so its first job already runs with them.
TEST(SearchableEscl, APdfJobCarriesTheWordsOfThePage) {
  if (!Machine::TwainAvailable()) GTEST_SKIP() << "this installation has no TWAIN";
  if (::access("/usr/bin/pdftotext", X_OK) != 0) GTEST_SKIP() << "poppler-utils is needed";
  Machine m;
  const std::uint16_t port = m.PrepareScanService();
  const fs::path picture = m.program_folder().parent_path() / "text.pgm";
  documents::testing::RenderTextPage(picture, /*small=*/false);
  // The picture stands for a whole 8.5 by 11 inch sheet, while the job asks only for its top
  // third, so the expected words have to lie there.
  m.AddVirtualScanner("a",
                      {"picture=" + picture.string(), "physical_width=8.5", "physical_height=11"});
  m.SetSetting("Scanner", "Quillet Virtual Scanner");
  m.SetSetting("EsclSearchablePdf", "1");
  m.SetSetting("EsclTextLanguages", "eng");
  m.InstallService();
  m.StartService();
  ASSERT_TRUE(m.WaitForLogMessage("Server started"));

  const auto posted = HttpRequest(port, "POST", "/eSCL/ScanJobs", Settings(300), 90s);
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 201) << posted->headers;
  const std::string job = HeaderValue(*posted, "Location");
  std::optional<HttpReply> page;
  ASSERT_TRUE(WaitFor(
      [&] {
        // A 503 or no reply at all means trying again. Any other status ends the wait, so a 404,
        // say, fails at the check for 200 below instead of using up the 120 seconds.
        page = HttpRequest(port, "GET", job + "/NextDocument", {}, 90s);
        return page && page->status != 503;
      },
      120s));
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(HeaderValue(*page, "Content-Type"), "application/pdf");
  const fs::path pdf = m.program_folder().parent_path() / "job.pdf";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the tools below open it.
  std::ofstream(pdf, std::ios::binary) << page->body;
  // The final "-" sends the text to standard output, where `text.out` picks it up.
  const auto text = quillet::testing::RunProcess({"/usr/bin/pdftotext", pdf.string(), "-"});
  EXPECT_NE(text.out.find("Quillet invoice 4711"), std::string::npos) << text.out << text.err;
  const auto check = quillet::testing::RunProcess({"/usr/bin/qpdf", "--check", pdf.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  // The pattern follows the list's columns for colour, components, bits per component and
  // encoding. One matching row is enough.
  const auto images = quillet::testing::RunProcess({"/usr/bin/pdfimages", "-list", pdf.string()});
  // A grey job's JPEG has one component, searchable or not.
  EXPECT_TRUE(std::regex_search(images.out, std::regex("gray\\s+1\\s+8\\s+jpeg"))) << images.out;
}

}  // namespace
}  // namespace quillet::e2e
