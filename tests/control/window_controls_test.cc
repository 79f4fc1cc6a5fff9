// The components the window is built from: buttons made of a panel and a label, edit boxes with
// change and exit events, and the message box.
#include <QAbstractButton>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include "tests/control/window_support.h"

namespace quillet::control::testing {
namespace {

// A button as the window builds one: a panel with a label that fills it; the panel's clicked
// signal is the button's.
struct Button {
  // The panel belongs to the parent and the label to the panel, so Qt deletes both and this struct
  // frees nothing. The panel member is declared first because the label's initializer needs it.
  // The connection captures this object's address, so it must not be copied or moved and must
  // outlive any click.
  explicit Button(QWidget* parent) : panel(new TButtonPanel(parent)), label(new TLabel(panel)) {
    panel->setGeometry(10, 10, 160, 36);
    // Turned off before the caption is set, so that the label keeps the full 160 by 36 of the
    // panel instead of fitting itself to the text.
    label->SetAutoSize(false);
    label->setGeometry(0, 0, 160, 36);
    label->SetCaption("Button");
    QObject::connect(panel, &TButtonPanel::clicked, [this] {
      ++clicks;
      last_sender = panel;
    });
  }
  TButtonPanel* panel;
  TLabel* label;
  int clicks = 0;
  QObject* last_sender = nullptr;
};

class WindowControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window is shown and exposed before each test, so that mouse and focus events go to a
    // window that is really there. Widgets made with it as parent are deleted with it.
    window_.resize(400, 300);
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  QWidget window_;
};

TEST_F(WindowControlsTest, AClickAnywhereOnAButtonRunsItsHandlerOnce) {
  Button button(&window_);
  // A child added to a window that is already visible stays hidden until it is shown itself.
  button.panel->show();
  QTest::mouseClick(button.label, Qt::LeftButton, {}, QPoint(80, 18));
  EXPECT_EQ(button.clicks, 1);
  EXPECT_EQ(button.last_sender, button.panel);

  // A panel without a label over the point: its own click.
  button.label->setGeometry(0, 0, 80, 36);
  // The label now ends at x = 80, so x = 120 hits the bare panel.
  QTest::mouseClick(button.panel, Qt::LeftButton, {}, QPoint(120, 18));
  EXPECT_EQ(button.clicks, 2);
  EXPECT_EQ(button.last_sender, button.panel);

  // Another mouse button, or a press that is released outside, is no click.
  QTest::mouseClick(button.label, Qt::RightButton, {}, QPoint(40, 18));
  QTest::mousePress(button.label, Qt::LeftButton, {}, QPoint(40, 18));
  // The point (300, 200) lies outside both the label and the 160 by 36 panel, so the press before
  // it is not completed as a click.
  QTest::mouseRelease(button.label, Qt::LeftButton, {}, QPoint(300, 200));
  EXPECT_EQ(button.clicks, 2);
}

TEST_F(WindowControlsTest, ADisabledButtonDoesNothing) {
  Button button(&window_);
  button.panel->show();
  // Qt disables the children along with the panel, so the label is covered too, and both are
  // clicked below.
  button.panel->setEnabled(false);
  QTest::mouseClick(button.label, Qt::LeftButton, {}, QPoint(80, 18));
  QTest::mouseClick(button.panel, Qt::LeftButton, {}, QPoint(80, 18));
  EXPECT_EQ(button.clicks, 0);
  // The same click works after enabling, which shows that the zero came from the disabled state
  // and not from a missing connection.
  button.panel->setEnabled(true);
  QTest::mouseClick(button.label, Qt::LeftButton, {}, QPoint(80, 18));
  EXPECT_EQ(button.clicks, 1);
}

TEST_F(WindowControlsTest, ALabelLeavesTheClickToItsPanel) {
  TButtonPanel* overlay = new TButtonPanel(&window_);
  overlay->setGeometry(0, 0, 400, 300);
  TLabel* text = new TLabel(overlay);
  text->SetCaption("Just text");
  text->move(10, 10);
  // A card on the panel keeps its clicks, and its labels', from the panel beneath.
  TPanel* card = new TPanel(overlay);
  card->setGeometry(100, 100, 200, 100);
  TLabel* card_text = new TLabel(card);
  card_text->SetCaption("On the card");
  int clicks = 0;
  QObject::connect(overlay, &TButtonPanel::clicked, [&] { ++clicks; });
  overlay->show();
  // The label has no handler here; the count of 1 means its click reached the panel beneath.
  QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(clicks, 1);
  QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(150, 50));
  QTest::mouseClick(card_text, Qt::LeftButton, {}, QPoint(2, 2));
  // Still 1: neither the card nor the label on it passed its click on to the overlay.
  EXPECT_EQ(clicks, 1);
}

TEST_F(WindowControlsTest, ALinkIsClickedByAPressAndReleaseInside) {
  TLinkLabel* link = new TLinkLabel(&window_);
  link->SetCaption("http://192.0.2.7:8001/");
  int clicks = 0;
  QObject::connect(link, &TLinkLabel::clicked, [&] { ++clicks; });
  link->show();
  QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(clicks, 1);
  QTest::mouseClick(link, Qt::RightButton, {}, QPoint(3, 3));
  QTest::mousePress(link, Qt::LeftButton, {}, QPoint(3, 3));
  QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(300, 200));
  // Checked after both attempts, so neither the right button nor a release outside the link may
  // have counted.
  EXPECT_EQ(clicks, 1);
}

TEST_F(WindowControlsTest, EditChangesCountOncePerRealChange) {
  TEdit* edit = new TEdit(&window_);
  int changes = 0;
  QObject::connect(edit, &TEdit::textChanged, [&] { ++changes; });
  edit->show();

  struct Step {
    const char* what;
    std::function<void()> action;
    int expected_total;
  };
  // The totals are cumulative and each step starts from the text the previous one left: "8001",
  // unchanged, "800123", "80012", "9000", empty, unchanged. Typing two characters counts twice,
  // and assigning equal text counts nothing.
  const Step steps[] = {
      {"assigned", [&] { edit->SetText("8001"); }, 1},
      {"assigned the same text", [&] { edit->SetText("8001"); }, 1},
      {"typed two characters", [&] { QTest::keyClicks(edit, "23"); }, 3},
      {"deleted one", [&] { QTest::keyClick(edit, Qt::Key_Backspace); }, 4},
      {"selected and replaced by paste",
       [&] {
         // Inserting over a selection replaces it in one go, so the total rises by one, from 4 to
         // 5, not once for removing and once for inserting.
         edit->selectAll();
         edit->insert("9000");
       },
       5},
      {"cleared", [&] { edit->SetText(""); }, 6},
      {"cleared again", [&] { edit->SetText(""); }, 6},
  };
  for (const Step& step : steps) {
    step.action();
    EXPECT_EQ(changes, step.expected_total) << step.what;
  }
}

TEST_F(WindowControlsTest, ExitIsTheFocusMovingToAnotherControlOfTheWindow) {
  TEdit* first = new TEdit(&window_);
  TEdit* second = new TEdit(&window_);
  second->move(0, 50);
  int exits = 0;
  QObject::connect(first, &TEdit::exited, [&] { ++exits; });
  first->show();
  second->show();
  window_.activateWindow();
  first->setFocus(Qt::OtherFocusReason);
  // If the first box did not really hold the focus, moving on to the second would be no exit and
  // the count below would prove nothing.
  ASSERT_EQ(QApplication::focusWidget(), first);
  second->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(exits, 1);

  // Another window taking the focus is no exit of the box.
  first->setFocus(Qt::OtherFocusReason);
  QWidget other;
  QLineEdit* elsewhere = new QLineEdit(&other);
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  other.activateWindow();
  elsewhere->setFocus(Qt::OtherFocusReason);
  // Lets pending focus events arrive before the count is read; otherwise an unwanted exit could
  // come too late to be seen.
  QApplication::processEvents();
  // The one exit is still the move from the first box to the second. Returning to the first box
  // left the second, whose exits are not counted.
  EXPECT_EQ(exits, 1);
}

TEST(WindowMessageTest, TheTimerGoesOnWhileTheMessageBoxIsOpen) {
  int ticks = 0;
  QString shown_text;
  QTimer timer;
  // With an interval of 0 the timer fires whenever the event loop has nothing else to do, so ticks
  // add up only while some loop is running.
  timer.setInterval(0);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    // After a few ticks behind the box, the box is closed with its one button.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        box != nullptr && ticks >= 3) {
      // The text is copied before the click, since the box may be gone once it has been closed.
      shown_text = box->text();
      ASSERT_EQ(box->buttons().size(), 1);
      EXPECT_EQ(box->standardButton(box->buttons().front()), QMessageBox::Ok);
      box->buttons().front()->click();
    }
  });
  timer.start();
  // Does not return until the box is closed, and only the timer's handler closes it. The timer
  // therefore has to be started first.
  ShowMessage("The web port is not valid.");
  timer.stop();
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(shown_text, "The web port is not valid.");
}

TEST(WindowMessageTest, TestsCanTakeTheBoxesThemselves) {
  std::vector<QString> seen;
  SetMessageBoxHandlerForTesting([&](const QString& text) { seen.push_back(text); });
  ShowMessage("first");
  ShowMessage("second");
  // The handler refers to a local list, so it must be removed before the test ends; a later
  // message would otherwise write to a list that no longer exists.
  SetMessageBoxHandlerForTesting(nullptr);
  EXPECT_EQ(seen, (std::vector<QString>{"first", "second"}));
}

}  // namespace
}  // namespace quillet::control::testing
