// The log card: the service's log newest first, each line in the colour of what it says; a file
// replaced, emptied, held by the service or missing; no scrolling when nothing is new.
#include <sys/file.h>
#include <unistd.h>

#include <QScrollBar>
#include <chrono>

#include "platform/sharedfile/shared_file.h"
#include "tests/control/service_panel_fixture.h"

namespace quillet::control::testing {
namespace {

const QColor kGreen(0x50, 0xDC, 0x78);
const QColor kRed(0xFF, 0x40, 0x40);
const QColor kGrey(0xA0, 0xA0, 0xA0);
const QColor kYellowWarning(0xF0, 0xC0, 0x00);

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

class LogViewTest : public PanelTest {
 protected:
  // A window whose log view starts empty: the service program is present (no "not found" line)
  // and no log file exists yet.
  TMainForm& EmptyForm() {
    WriteFileText(ServicePath(), "");
    TMainForm& form = Form();
    EXPECT_TRUE(ViewLines(Ui(form).RichEdit1).empty());
    return form;
  }
  void WriteLog(const std::vector<std::string>& lines) { WriteFileText(LogPath(), Joined(lines)); }
  void AppendLog(const std::vector<std::string>& lines) {
    std::ofstream(LogPath(), std::ios::binary | std::ios::app) << Joined(lines);
  }
  using Lines = std::vector<std::string>;
};

TEST_F(LogViewTest, LogFileLiesBesideTheServiceProgram) {
  TMainForm& form = EmptyForm();
  EXPECT_EQ(form.LogFilePath(), LogPath().string());
  form.FServicePath = "/opt/q/QuilletService";
  EXPECT_EQ(form.LogFilePath(), "/opt/q/QuilletServer.log");
  form.FServicePath.clear();
  EXPECT_EQ(form.LogFilePath(), "");
  form.RefreshLog();  // nothing to read: nothing happens
  EXPECT_TRUE(ViewLines(Ui(form).RichEdit1).empty());
}

TEST_F(LogViewTest, NewestLineComesFirstAndOnlyNewLinesAreAdded) {
  TMainForm& form = EmptyForm();
  WriteLog({"A", "B", "C"});
  form.RefreshLog();
  EXPECT_EQ(ViewLines(Ui(form).RichEdit1), (Lines{"C", "B", "A"}));
  EXPECT_EQ(form.FLastLogLineCount, 3);

  // A panel line stands where it was inserted among the log lines.
  form.AddLogLine("panel", kGrey);
  AppendLog({"D", "E"});
  form.RefreshLog();
  EXPECT_EQ(ViewLines(Ui(form).RichEdit1), (Lines{"E", "D", "panel", "C", "B", "A"}));
  EXPECT_EQ(form.FLastLogLineCount, 5);
}

TEST_F(LogViewTest, EachLineTakesTheColourOfTheFirstRuleItMatches) {
  TMainForm& form = EmptyForm();
  struct Case {
    std::string line;
    QColor colour;
  };
  const Case cases[] = {
      {"01.09.2025 12:00:00 Server started", kGreen},
      {"01.09.2025 12:00:05 Image transfer is complete... ", kGreen},
      {"01.09.2025 12:00:06 Server stopped", kRed},
      {"01.09.2025 12:00:07 Scanner error !!", kRed},
      {"01.09.2025 12:00:08 Scan ID is not valid... ", kRed},
      {"01.09.2025 12:00:09 Getting scanner parameters ", kGrey},
      // "complete" is tested before "error".
      {"01.09.2025 12:00:10 Error...scanning is not complete... ", kGreen},
      {"SERVER STARTED", kGreen},
      {"Service restarted", kGreen},
      {"Jobs completed", kGreen},
      {"Two errors", kRed},
      {"NOT VALID", kRed},
      {"not  valid", kGrey},
      {"Übertragung STOPPED", kRed},
      {"", kGrey},
  };
  Lines lines;
  for (const Case& c : cases) lines.push_back(c.line);
  WriteLog(lines);
  form.RefreshLog();
  const int n = static_cast<int>(std::size(cases));
  for (int i = 0; i < n; ++i) {
    const Case& c = cases[n - 1 - i];  // newest first
    SCOPED_TRACE(c.line);
    EXPECT_EQ(LogLineText(Ui(form).RichEdit1, i).toStdString(), c.line);
    if (!c.line.empty()) {
      EXPECT_EQ(LogLineColor(Ui(form).RichEdit1, i), c.colour);
    }
  }
}

TEST_F(LogViewTest, AShorterFileStartsTheViewAgainPanelLinesIncluded) {
  TMainForm& form = EmptyForm();
  WriteLog({"A", "B", "C"});
  form.RefreshLog();
  form.AddLogLine("panel", kGrey);
  WriteLog({"X", "Y"});  // the service started again with a new log
  form.RefreshLog();
  EXPECT_EQ(ViewLines(Ui(form).RichEdit1), (Lines{"Y", "X"}));
  EXPECT_EQ(form.FLastLogLineCount, 2);
}

TEST_F(LogViewTest, AReplacementAtLeastAsLongGoesUnnoticed) {
  TMainForm& form = EmptyForm();
  WriteLog({"A", "B", "C"});
  form.RefreshLog();
  const fs::path other = machine_.path() / "other.log";
  WriteFileText(other, Joined({"P", "Q", "R", "S"}));
  fs::rename(other, LogPath());
  form.RefreshLog();
  EXPECT_EQ(ViewLines(Ui(form).RichEdit1), (Lines{"S", "C", "B", "A"}));
  EXPECT_EQ(form.FLastLogLineCount, 4);
}

TEST_F(LogViewTest, AnEmptiedFileEmptiesTheViewForGood) {
  TMainForm& form = EmptyForm();
  WriteLog({"A", "B"});
  form.RefreshLog();
  form.AddLogLine("panel", kGrey);
  WriteFileText(LogPath(), "");
  form.RefreshLog();
  EXPECT_TRUE(ViewLines(Ui(form).RichEdit1).empty());
  EXPECT_EQ(form.FLastLogLineCount, 0);
  form.RefreshLog();
  EXPECT_TRUE(ViewLines(Ui(form).RichEdit1).empty());
}

TEST_F(LogViewTest, AReadWithNothingNewLeavesTheScrollPositionAlone) {
  TMainForm& form = EmptyForm();
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  Lines lines;
  for (int i = 0; i < 200; ++i) lines.push_back("line " + std::to_string(i));
  WriteLog(lines);
  form.RefreshLog();
  QApplication::processEvents();
  QScrollBar* bar = Ui(form).RichEdit1->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 10);
  EXPECT_EQ(bar->value(), 0);

  bar->setValue(bar->maximum() / 2);
  const int scrolled = bar->value();
  form.RefreshLog();
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), scrolled);

  // A new line brings the top back into view.
  AppendLog({"line 200"});
  form.RefreshLog();
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), "line 200");
}

TEST_F(LogViewTest, AMissingOrHeldFileLeavesTheViewAsItIs) {
  TMainForm& form = EmptyForm();
  form.AddLogLine("panel", kGrey);
  form.RefreshLog();  // no file yet
  EXPECT_EQ(ViewLines(Ui(form).RichEdit1), (Lines{"panel"}));

  WriteLog({"A"});
  {
    // The service is writing: the read fails now and is made again at the next tick.
    const int writer = log_io::OpenLockFile(LogPath(), /*writer=*/true);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    form.RefreshLog();
    EXPECT_EQ(ViewLines(Ui(form).RichEdit1), (Lines{"panel"}));
    EXPECT_EQ(form.FLastLogLineCount, 0);
    ::close(writer);
  }
  form.RefreshLog();
  EXPECT_EQ(ViewLines(Ui(form).RichEdit1), (Lines{"A", "panel"}));
  EXPECT_TRUE(messages_.empty());
}

// The view holds the newest 5000 lines of the file, and the panel's own lines besides: a
// panel line is never pushed out by the service's lines, however many come after it.
TEST_F(LogViewTest, TheViewKeepsTheNewestLinesOfALongLogAndEveryPanelLine) {
  TMainForm& form = EmptyForm();
  form.AddLogLine("warning at start", kYellowWarning);
  Lines lines;
  for (int i = 0; i < 12000; ++i) lines.push_back("request " + std::to_string(i));
  WriteLog(lines);
  form.RefreshLog();
  EXPECT_EQ(form.FLastLogLineCount, 12000);
  Lines shown = ViewLines(Ui(form).RichEdit1);
  ASSERT_EQ(shown.size(), 5001u);
  EXPECT_EQ(shown.front(), "request 11999");
  EXPECT_EQ(shown[4999], "request 7000");
  EXPECT_EQ(shown.back(), "warning at start");

  form.AddLogLine("panel", kGrey);
  AppendLog({"request 12000", "request 12001"});
  form.RefreshLog();
  shown = ViewLines(Ui(form).RichEdit1);
  ASSERT_EQ(shown.size(), 5002u);
  EXPECT_EQ((Lines{shown[0], shown[1], shown[2], shown[3]}),
            (Lines{"request 12001", "request 12000", "panel", "request 11999"}));
  EXPECT_EQ((Lines{shown[5000], shown[5001]}), (Lines{"request 7002", "warning at start"}));
  EXPECT_EQ(LogLineColor(Ui(form).RichEdit1, 5001), kYellowWarning);
  EXPECT_EQ(form.FLastLogLineCount, 12002);

  // A burst longer than the view: only its newest lines are shown, the panel's lines stay.
  Lines burst;
  for (int i = 12002; i < 20000; ++i) burst.push_back("request " + std::to_string(i));
  AppendLog(burst);
  form.RefreshLog();
  shown = ViewLines(Ui(form).RichEdit1);
  ASSERT_EQ(shown.size(), 5002u);
  EXPECT_EQ(shown.front(), "request 19999");
  EXPECT_EQ((Lines{shown[4999], shown[5000], shown[5001]}),
            (Lines{"request 15000", "panel", "warning at start"}));
  EXPECT_EQ(form.FLastLogLineCount, 20000);
}

}  // namespace
}  // namespace quillet::control::testing
