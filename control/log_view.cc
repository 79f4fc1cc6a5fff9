// The log card: the service's activity log, newest line first, each line in the colour of what
// it reports, mixed with the panel's own messages.
#include <QColor>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <cstddef>
#include <filesystem>
#include <string>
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

// The view keeps at most this many lines; the oldest, at the bottom, go first. A busy service
// writes a line per request, and a view that only grows would make every insertion and every
// repaint dearer for the life of the window.
constexpr int kMaxViewLines = 5000;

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

// Removes the lines beyond the first `keep` (and the empty line the last line break leaves).
void TrimOldestLines(QTextDocument* document, int keep) {
  // The document ends with the empty block after the last inserted line break.
  if (document->blockCount() <= keep + 1) return;
  QTextCursor cursor(document->findBlockByNumber(keep));
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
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
    // Only the lines from `shown` on are handed back, or all of them when the file is shorter.
    const std::size_t count = log_reader_.Read(path, shown, lines);
    std::size_t first = shown;
    if (count < shown) {
      // A shorter file is a new one: the view starts again, the panel's own lines too.
      RichEdit1->clear();
      FLastLogLineCount = 0;
      first = 0;
    }
    if (count == first) return;  // nothing new: the view, its scroll position included, stays

    {
      RedrawSuspended suspended(RichEdit1);
      QTextDocument* document = RichEdit1->document();
      // Lines that the cap would push out again at once are not inserted at all.
      std::size_t from = 0;
      if (lines.size() > static_cast<std::size_t>(kMaxViewLines)) {
        from = lines.size() - kMaxViewLines;
      }
      for (std::size_t i = from; i < lines.size(); ++i) {
        InsertLogLineAtTop(document, QString::fromStdString(lines[i]), LineColour(lines[i]));
      }
      TrimOldestLines(document, kMaxViewLines);
    }
    FLastLogLineCount = static_cast<std::int32_t>(count);
    RichEdit1->verticalScrollBar()->setValue(RichEdit1->verticalScrollBar()->minimum());
  } catch (...) {
    // The service may hold the file just now; the next tick reads again.
  }
}

}  // namespace quillet::control
