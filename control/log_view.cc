// The log card: the service's activity log, newest line first, each line in the colour of what
// it reports, mixed with the panel's own messages.
#include <QColor>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/names.h"
#include "control/colours.h"
#include "control/main_form.h"
#include "platform/win_error.h"

namespace quillet::control {

namespace {

using colours::kGreen;
using colours::kGrey;
using colours::kRed;

// The view keeps at most this many lines of the file, the newest; the oldest, at the bottom,
// go first. The panel's own lines are kept whatever their age: few, and each one the panel
// relies on having been shown. A busy service writes a line per request, and a view that only
// grows would make every insertion and every repaint dearer for the life of the window.
constexpr std::size_t kMaxViewLines = 5000;

// The colour of a log line, by the first rule that matches its ASCII-lowered copy.
QColor LineColour(const std::string& line) {
  std::string lowered = line;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&lowered](const char* word) { return lowered.find(word) != std::string::npos; };
  if (has("started") || has("complete")) return kGreen;
  if (has("error") || has("stopped") || has("not valid")) return kRed;
  return kGrey;
}

// Turns the widget's redrawing off for a scope, and on again however the scope ends.
class RedrawSuspended {
 public:
  explicit RedrawSuspended(QWidget* widget) : widget_(widget) { widget_->setUpdatesEnabled(false); }
  ~RedrawSuspended() { widget_->setUpdatesEnabled(true); }
  RedrawSuspended(const RedrawSuspended&) = delete;
  RedrawSuspended& operator=(const RedrawSuspended&) = delete;

 private:
  QWidget* widget_;
};

// Puts `lines` (in file order) above everything the view holds, the last one on top, in one
// edit: the same as inserting each at the top in turn.
void InsertFileLinesAtTop(QTextDocument* document, const std::vector<std::string>& lines) {
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::Start);
  cursor.beginEditBlock();
  QTextCharFormat format;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    format.setForeground(LineColour(*line));
    cursor.insertText(QString::fromStdString(*line), format);
    cursor.insertBlock();
  }
  cursor.endEditBlock();
}

// Removes the file's lines beyond the newest `keep`, leaving the panel's own lines where they
// are.
void TrimOldestFileLines(QTextDocument* document, std::size_t keep) {
  // Runs of lines to remove, as [from, to) positions, top first.
  std::vector<std::pair<int, int>> runs;
  std::size_t file_lines = 0;
  // The document ends with the empty block after the last line break, which is no line.
  const QTextBlock last = document->lastBlock();
  for (QTextBlock block = document->begin(); block.isValid() && block != last;
       block = block.next()) {
    if (IsPanelLine(block)) continue;
    if (++file_lines <= keep) continue;
    const int from = block.position();
    const int to = block.next().position();
    if (!runs.empty() && runs.back().second == from) {
      runs.back().second = to;
    } else {
      runs.emplace_back(from, to);
    }
  }
  if (runs.empty()) return;
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  // Bottom first, so that the positions above stay valid.
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    cursor.setPosition(run->first);
    cursor.setPosition(run->second, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  cursor.endEditBlock();
}

}  // namespace

std::string TMainForm::LogFilePath() {
  if (FServicePath.empty()) return {};
  const std::size_t slash = FServicePath.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : FServicePath.substr(0, slash);
  return folder + "/" + std::string(kLogFileName);
}

void TMainForm::RefreshLog() {
  const std::string path = LogFilePath();
  std::error_code error;
  if (path.empty() || !std::filesystem::is_regular_file(path, error)) return;

  std::vector<std::string> lines;
  try {
    const std::size_t shown =
        FLastLogLineCount < 0 ? 0 : static_cast<std::size_t>(FLastLogLineCount);
    // Only the lines from `shown` on, and of them only as many as the view keeps: lines that
    // the bound would push out again at once are not even read.
    const std::size_t count = log_tail_.Read(path, shown, kMaxViewLines, lines);
    std::size_t first = shown;
    if (count < shown) {
      // A shorter file is a new one: the view starts again, the panel's own lines too.
      RichEdit1.clear();
      FLastLogLineCount = 0;
      first = 0;
    }
    if (count == first) return;  // nothing new: the view, its scroll position included, stays

    {
      RedrawSuspended suspended(&RichEdit1);
      QTextDocument* document = RichEdit1.document();
      InsertFileLinesAtTop(document, lines);
      TrimOldestFileLines(document, kMaxViewLines);
    }
    FLastLogLineCount = static_cast<std::int32_t>(count);
    RichEdit1.verticalScrollBar()->setValue(RichEdit1.verticalScrollBar()->minimum());
  } catch (...) {
    // The service may hold the file just now; the next tick reads again.
  }
}

}  // namespace quillet::control
