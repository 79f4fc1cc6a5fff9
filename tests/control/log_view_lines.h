// Reading the log view back: the text and colour of one line (0 = top).
#pragma once

#include <QColor>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

namespace quillet::control::testing {

inline QString LogLineText(QTextEdit* view, int index) {
  return view->document()->findBlockByNumber(index).text();
}

inline QColor LogLineColor(QTextEdit* view, int index) {
  const QTextBlock block = view->document()->findBlockByNumber(index);
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    if (it.fragment().isValid()) return it.fragment().charFormat().foreground().color();
  }
  return {};
}

}  // namespace quillet::control::testing
