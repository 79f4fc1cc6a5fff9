// The control tree against the window's layout table: parent, geometry, text, font and colours
// of every control, then the properties that only some controls carry.
#include <QFontInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QScrollBar>
#include <functional>
#include <optional>
#include <string>

#include "tests/control/window_support.h"

namespace quillet::control::testing {
namespace {

// Compares the built control window with a table of expected values, then checks what the table
// leaves out. A row holds two lookups, for a control and for its parent, which the table test runs
// on the form it was given; the optional fields say which further checks apply. That test reads
// the form as designed, before handlers change it, while the others take the created or the shown
// form where they need fonts, focus or final sizes. Sizes that depend on the installed fonts are
// measured in a test of their own instead of being written down as numbers.
struct Font {
  const char* face;
  int pixels;
  // Stays false for a Semibold face, whose weight the table test derives from the name: {"Segoe UI
  // Semibold", 19} expects bold() to be true and the weight to be DemiBold.
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

constexpr Font kWindowFont{"Segoe UI", 12};

// Only kLabel changes what is checked: its size is skipped. The other kinds are treated alike, and
// how a colour is read depends on the control's class, not on this value.
enum class Kind { kLabel, kFixedLabel, kPanel, kEdit, kOther };

struct Row {
  const char* name;
  // A lookup rather than a pointer, because the table is filled at program start, before there is
  // a form to point into.
  std::function<QWidget*(TMainForm&)> control;
  // Called for every row without a test for emptiness, so a control that sits directly on the
  // window takes kWindow here; calling an empty std::function throws.
  std::function<QWidget*(TMainForm&)> parent;  // nullptr: the window
  Kind kind;
  QRect geometry;  // for labels that size themselves, only the position is checked
  // In this and the fields below, {} means that the row makes no claim and the check is skipped.
  std::optional<QString> text;
  std::optional<Font> font;
  std::optional<QColor> colour;      // text colour of labels and boxes
  std::optional<QColor> background;  // face of panels, background of boxes
};

// Fills the first two fields of a Row at once. CONTROL(EditScanner) gives the name "EditScanner"
// and a lookup returning Ui(f).EditScanner; the spelled-out return type turns each widget class
// into the QWidget* the field needs.
#define CONTROL(name) #name, [](TMainForm & f) -> QWidget* { return Ui(f).name; }
#define PARENT(name) [](TMainForm& f) -> QWidget* { return Ui(f).name; }
const auto kWindow = [](TMainForm& f) -> QWidget* { return &f; };

// Red, green and blue from the high byte down; QColor built from such a number is opaque whatever
// its top byte. The colours and kWindow must stay above kTable, which copies them: objects in one
// file are initialised from top to bottom.
const QColor kWhite(0xFFFFFF), kGrey(0xA0A0A0), kBlue(0x3D9DFF), kGreen(0x50DC78);
const QColor kWindowBack(0x141414), kCard(0x1E1E1E), kBox(0x272727), kFace(0x3A3A3A);

// Positions are relative to the parent, so a label at 0,0 lies in its button's corner, not the
// window's. The four service buttons are 161 wide with gaps of 16: they start at 20, 197, 374 and
// 551 and end at 712, which leaves the same 20 on the right of the 732 wide card. Moving or
// widening one means recomputing the others.
const Row kTable[] = {
    {CONTROL(LabelTitle),
     kWindow,
     Kind::kLabel,
     {80, 30, 300, 24},
     "QuilletServer - Control",
     Font{"Segoe UI Semibold", 19},
     kWhite,
     {}},
    // The version label is moved at create time; its own test checks where it goes.
    {CONTROL(PanelLogo), kWindow, Kind::kPanel, {24, 20, 44, 44}, {}, {}, {}, kWindowBack},
    {CONTROL(ImageLogo), PARENT(PanelLogo), Kind::kOther, {6, 6, 32, 32}, {}, {}, {}, {}},
    {CONTROL(ShapeLogoBorder), PARENT(PanelLogo), Kind::kOther, {0, 0, 44, 44}, {}, {}, {}, {}},
    {CONTROL(LabelStatusPillText),
     kWindow,
     Kind::kFixedLabel,
     {500, 20, 256, 30},
     QString::fromUtf8("●  unknown"),
     Font{"Segoe UI Semibold", 20},
     kWhite,
     {}},
    {CONTROL(PanelInfoBtn), kWindow, Kind::kPanel, {430, 26, 32, 32}, {}, {}, {}, kFace},
    {CONTROL(LabelInfoBtnText),
     PARENT(PanelInfoBtn),
     Kind::kFixedLabel,
     {0, 0, 32, 32},
     "i",
     Font{"Georgia", 18, true, true},
     kBlue,
     {}},
    {CONTROL(LabelServerLink),
     kWindow,
     Kind::kFixedLabel,
     {500, 52, 256, 18},
     "http://localhost:8001/",
     Font{"Segoe UI", 12, false, false, true},
     kBlue,
     {}},
    {CONTROL(PanelSettings), kWindow, Kind::kPanel, {24, 84, 732, 200}, {}, {}, {}, kCard},
    {CONTROL(LabelSettingsHeader),
     PARENT(PanelSettings),
     Kind::kLabel,
     {20, 16, 260, 21},
     "Scanner and server settings",
     Font{"Segoe UI Semibold", 16},
     kWhite,
     {}},
    {CONTROL(LabelScanner),
     PARENT(PanelSettings),
     Kind::kLabel,
     {20, 54, 92, 15},
     "Selected scanner",
     kWindowFont,
     kGrey,
     {}},
    {CONTROL(EditScanner),
     PARENT(PanelSettings),
     Kind::kEdit,
     {20, 72, 470, 32},
     "No scanner selected",
     Font{"Segoe UI", 13},
     kWhite,
     kBox},
    {CONTROL(PanelSelectScanner),
     PARENT(PanelSettings),
     Kind::kPanel,
     {502, 72, 170, 32},
     {},
     {},
     {},
     kFace},
    {CONTROL(LabelSelectScannerText),
     PARENT(PanelSelectScanner),
     Kind::kFixedLabel,
     {0, 0, 170, 32},
     "Select scanner",
     Font{"Segoe UI", 12},
     kWhite,
     {}},
    {CONTROL(LabelDescription),
     PARENT(PanelSettings),
     Kind::kLabel,
     {20, 120, 118, 15},
     "Server description *",
     kWindowFont,
     kGrey,
     {}},
    {CONTROL(EditDescription),
     PARENT(PanelSettings),
     Kind::kEdit,
     {20, 138, 320, 32},
     "",
     Font{"Segoe UI", 13},
     kWhite,
     kBox},
    {CONTROL(LabelWebPort),
     PARENT(PanelSettings),
     Kind::kLabel,
     {360, 120, 71, 15},
     "Web port *",
     kWindowFont,
     kGrey,
     {}},
    {CONTROL(EditWebPort),
     PARENT(PanelSettings),
     Kind::kEdit,
     {360, 138, 130, 32},
     "",
     Font{"Segoe UI", 13},
     kWhite,
     kBox},
    {CONTROL(PanelService), kWindow, Kind::kPanel, {24, 300, 732, 110}, {}, {}, {}, kCard},
    {CONTROL(LabelServiceHeader),
     PARENT(PanelService),
     Kind::kLabel,
     {20, 16, 200, 21},
     "Windows service",
     Font{"Segoe UI Semibold", 16},
     kWhite,
     {}},
    {CONTROL(PanelInstall),
     PARENT(PanelService),
     Kind::kPanel,
     {20, 54, 161, 36},
     {},
     {},
     {},
     kFace},
    {CONTROL(LabelInstallText),
     PARENT(PanelInstall),
     Kind::kFixedLabel,
     {0, 0, 161, 36},
     "+  Install",
     Font{"Segoe UI", 13},
     kWhite,
     {}},
    {CONTROL(PanelUninstall),
     PARENT(PanelService),
     Kind::kPanel,
     {197, 54, 161, 36},
     {},
     {},
     {},
     kFace},
    {CONTROL(LabelUninstallText),
     PARENT(PanelUninstall),
     Kind::kFixedLabel,
     {0, 0, 161, 36},
     QString::fromUtf8("✕  Uninstall"),
     Font{"Segoe UI", 13},
     kWhite,
     {}},
    {CONTROL(PanelStart),
     PARENT(PanelService),
     Kind::kPanel,
     {374, 54, 161, 36},
     {},
     {},
     {},
     kFace},
    {CONTROL(LabelStartText),
     PARENT(PanelStart),
     Kind::kFixedLabel,
     {0, 0, 161, 36},
     QString::fromUtf8("▶  Start"),
     Font{"Segoe UI Semibold", 14},
     kGreen,
     {}},
    {CONTROL(PanelStop),
     PARENT(PanelService),
     Kind::kPanel,
     {551, 54, 161, 36},
     {},
     {},
     {},
     QColor(0xC83232)},
    {CONTROL(LabelStopText),
     PARENT(PanelStop),
     Kind::kFixedLabel,
     {0, 0, 161, 36},
     QString::fromUtf8("■  Stop"),
     Font{"Segoe UI Semibold", 14},
     kWhite,
     {}},
    {CONTROL(PanelLogCard), kWindow, Kind::kPanel, {24, 426, 732, 254}, {}, {}, {}, kCard},
    {CONTROL(LabelLogHeader),
     PARENT(PanelLogCard),
     Kind::kLabel,
     {20, 16, 30, 21},
     "Log",
     Font{"Segoe UI Semibold", 16},
     kWhite,
     {}},
    {CONTROL(RichEdit1),
     PARENT(PanelLogCard),
     Kind::kOther,
     {20, 44, 692, 190},
     {},
     Font{"Consolas", 12},
     kGrey,
     kBox},
    {CONTROL(PanelInfoOverlay),
     kWindow,
     Kind::kPanel,
     {0, 0, 780, 700},
     {},
     {},
     {},
     QColor(Qt::black)},
    {CONTROL(PanelInfoCard),
     PARENT(PanelInfoOverlay),
     Kind::kPanel,
     {90, 70, 600, 560},
     {},
     {},
     {},
     kCard},
    {CONTROL(LabelInfoHeader),
     PARENT(PanelInfoCard),
     Kind::kLabel,
     {24, 20, 200, 24},
     "How to use",
     Font{"Segoe UI Semibold", 19},
     kWhite,
     {}},
    {CONTROL(PanelInfoClose),
     PARENT(PanelInfoCard),
     Kind::kPanel,
     {556, 16, 28, 28},
     {},
     {},
     {},
     kFace},
    {CONTROL(LabelInfoCloseText),
     PARENT(PanelInfoClose),
     Kind::kFixedLabel,
     {0, 0, 28, 28},
     "X",
     Font{"Segoe UI", 13},
     kWhite,
     {}},
    {CONTROL(LabelInfoText),
     PARENT(PanelInfoCard),
     Kind::kFixedLabel,
     {24, 64, 552, 430},
     {},
     Font{"Segoe UI", 13},
     kGrey,
     {}},
    {CONTROL(LabelCreditPrefix),
     PARENT(PanelInfoCard),
     Kind::kLabel,
     {24, 504, 0, 0},
     {},
     Font{"Segoe UI", 12},
     kGrey,
     {}},
    {CONTROL(LabelCreditName),
     PARENT(PanelInfoCard),
     Kind::kLabel,
     {-1, 504, 0, 0},
     {},
     Font{"Segoe UI Semibold", 12},
     kGreen,
     {}},
    {CONTROL(LabelCreditSep1),
     PARENT(PanelInfoCard),
     Kind::kLabel,
     {-1, 504, 0, 0},
     {},
     Font{"Segoe UI", 12},
     kGrey,
     {}},
    {CONTROL(LabelCreditEmail),
     PARENT(PanelInfoCard),
     Kind::kLabel,
     {-1, 504, 0, 0},
     {},
     Font{"Segoe UI", 12, false, false, true},
     kBlue,
     {}},
    {CONTROL(LabelCreditSep2),
     PARENT(PanelInfoCard),
     Kind::kLabel,
     {-1, 504, 0, 0},
     {},
     Font{"Segoe UI", 12},
     kGrey,
     {}},
    {CONTROL(LabelCreditWeb),
     PARENT(PanelInfoCard),
     Kind::kLabel,
     {-1, 504, 0, 0},
     {},
     Font{"Segoe UI", 12, false, false, true},
     kBlue,
     {}},
};

// Anything but a label or a line edit gives a null string, which compares equal to an empty one. A
// row for a panel should therefore leave its text as {}, since an empty text there would pass
// without checking anything.
QString TextOf(QWidget* control) {
  if (auto* label = dynamic_cast<QLabel*>(control)) return label->text();
  if (auto* edit = dynamic_cast<QLineEdit*>(control)) return edit->text();
  return {};
}

class WindowTreeTest : public WindowTest {};

// The table holds the values the window is designed with; the create event and the other
// handlers change some of them later (the state, the buttons' look, the settings).
TEST_F(WindowTreeTest, EveryControlMatchesTheLayoutTable) {
  TMainForm& form = DesignedForm();
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.name);
    QWidget* control = row.control(form);
    // Stops the whole test instead of just noting the failure, because the checks below go through
    // this pointer.
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->parentWidget(), row.parent(form));
    // The credit labels after the first have x = -1 in the table: each starts where the one before
    // it ends, which depends on the fonts of the machine. Their y of 504 is still compared.
    if (row.geometry.x() >= 0) {
      EXPECT_EQ(control->x(), row.geometry.x());
    }
    EXPECT_EQ(control->y(), row.geometry.y());
    // The width and height in a kLabel row are never compared. LabelTitle's 300 by 24, for
    // example, may differ from the real size without a failure here.
    if (row.kind != Kind::kLabel) {
      EXPECT_EQ(control->size(), row.geometry.size());
    }
    if (row.text) {
      EXPECT_EQ(TextOf(control), *row.text);
    }
    if (row.font) {
      const QFont font = control->font();
      // family() returns the name that was asked for, not the font Qt found for it, so this holds
      // on machines without the Windows faces too.
      EXPECT_EQ(font.family(), row.font->face);
      // pixelSize() is -1 for a font sized in points, so this also requires that the size was set
      // in pixels.
      EXPECT_EQ(font.pixelSize(), row.font->pixels);
      // QFont counts each weight above Medium as bold, DemiBold included, so a Semibold face
      // answers true although its row says false.
      EXPECT_EQ(font.bold(), row.font->bold || QString(row.font->face).endsWith("Semibold"));
      if (QString(row.font->face).endsWith("Semibold") && !row.font->bold) {
        EXPECT_EQ(font.weight(), QFont::DemiBold);
      }
      EXPECT_EQ(font.italic(), row.font->italic);
      EXPECT_EQ(font.underline(), row.font->underline);
    }
    if (row.colour) {
      // The label's own value and its palette must agree; a setter that changed only one of them
      // would fail here.
      if (auto* label = dynamic_cast<TLabel*>(control)) {
        EXPECT_EQ(label->FontColor(), *row.colour);
        EXPECT_EQ(label->palette().color(QPalette::WindowText), *row.colour);
      } else {
        EXPECT_EQ(control->palette().color(QPalette::Text), *row.colour);
      }
    }
    if (row.background) {
      // Panels and buttons report their face through Color(). The edit boxes and the log view are
      // read from the palette's Base role, which Qt uses as the background of text entry widgets.
      if (auto* panel = dynamic_cast<TPanel*>(control)) {
        EXPECT_EQ(panel->Color(), *row.background);
      } else if (auto* button = dynamic_cast<TButtonPanel*>(control)) {
        EXPECT_EQ(button->Color(), *row.background);
      } else {
        EXPECT_EQ(control->palette().color(QPalette::Base), *row.background);
      }
    }
  }
}

TEST_F(WindowTreeTest, TheWindowItself) {
  TMainForm& form = Form();
  EXPECT_EQ(form.windowTitle(), "QuilletServer - Control");
  EXPECT_EQ(form.size(), QSize(780, 700));
  EXPECT_EQ(form.palette().color(QPalette::Window), QColor(0x141414));
  EXPECT_TRUE(form.autoFillBackground());
  EXPECT_EQ(form.font().family(), "Segoe UI");
  EXPECT_EQ(form.font().pixelSize(), 12);
  EXPECT_FALSE(form.windowIcon().isNull());
  ASSERT_NE(Ui(form).ImageLogo->pixmap().isNull(), true);
  EXPECT_EQ(Ui(form).ImageLogo->alignment(), Qt::AlignCenter);
  EXPECT_EQ(Ui(form).ShapeLogoBorder->PenColor(), QColor(0x3D9DFF));
  EXPECT_EQ(Ui(form).ShapeLogoBorder->PenWidth(), 2);
  EXPECT_EQ(Ui(form).ShapeLogoBorder->CornerEllipse(), 10);
  EXPECT_EQ(Ui(form).Timer1->interval(), 2000);

  // Nothing lays the controls out: a larger window leaves every one where it was.
  const QRect card = Ui(form).PanelSettings->geometry();
  form.resize(1000, 900);
  // A layout may do its work in posted events, so these have to run before the geometry is
  // compared.
  QApplication::processEvents();
  EXPECT_EQ(Ui(form).PanelSettings->geometry(), card);
  // The overlay does not grow either: in the 1000 by 900 window it leaves 220 pixels on the right
  // and 200 at the bottom uncovered.
  EXPECT_EQ(Ui(form).PanelInfoOverlay->geometry(), QRect(0, 0, 780, 700));
}

// Makes up for the sizes the table test skips, by measuring each text in the label's own font on
// this machine.
TEST_F(WindowTreeTest, LabelsThatSizeThemselvesFitTheirText) {
  TMainForm& form = Form();
  for (TLabel* label : std::initializer_list<TLabel*>{
           Ui(form).LabelTitle, Ui(form).LabelVersion, Ui(form).LabelSettingsHeader,
           Ui(form).LabelScanner, Ui(form).LabelLogHeader, Ui(form).LabelCreditPrefix,
           Ui(form).LabelCreditName, Ui(form).LabelCreditWeb}) {
    SCOPED_TRACE(label->text().toStdString());
    const QFontMetrics metrics(label->font());
    // Exact equality leaves no room for a margin, indent or frame around the text; with any of
    // these, a label placed at the end of another would show a gap.
    EXPECT_EQ(label->width(), metrics.horizontalAdvance(label->text()));
    EXPECT_EQ(label->height(), metrics.height());
  }
  // A fixed label keeps its size whatever its text.
  Ui(form).LabelStatusPillText->SetCaption(QString::fromUtf8("●  a much longer state than before"));
  EXPECT_EQ(Ui(form).LabelStatusPillText->size(), QSize(256, 30));
}

TEST_F(WindowTreeTest, AlignmentCursorsAndBoxes) {
  TMainForm& form = DesignedForm();
  EXPECT_EQ(Ui(form).LabelStatusPillText->alignment(), Qt::AlignRight | Qt::AlignVCenter);
  // Tests the one flag, so the vertical alignment is left open, unlike the status label's above,
  // which must match in full.
  EXPECT_TRUE(Ui(form).LabelServerLink->alignment() & Qt::AlignRight);
  // isHidden() is the label's own state. isVisible() would also be false merely because the window
  // is not shown, and so would prove nothing here.
  EXPECT_TRUE(Ui(form).LabelServerLink->isHidden());
  EXPECT_TRUE(Ui(form).LabelInfoText->wordWrap());
  EXPECT_TRUE(Ui(form).EditScanner->isReadOnly());
  EXPECT_FALSE(Ui(form).EditDescription->isReadOnly());
  EXPECT_FALSE(Ui(form).EditWebPort->isReadOnly());
  EXPECT_TRUE(Ui(form).RichEdit1->isReadOnly());
  // Accepts both a bar shown as needed and one that is always there.
  EXPECT_NE(Ui(form).RichEdit1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

  // A button's panel and the caption laid over it. The caption covers the whole panel, so it is
  // the widget under the mouse, and both are checked for the hand cursor.
  struct Button {
    TButtonPanel* panel;
    TLabel* label;
  };
  for (const Button& button : {Button{Ui(form).PanelInfoBtn, Ui(form).LabelInfoBtnText},
                               Button{Ui(form).PanelSelectScanner, Ui(form).LabelSelectScannerText},
                               Button{Ui(form).PanelInstall, Ui(form).LabelInstallText},
                               Button{Ui(form).PanelUninstall, Ui(form).LabelUninstallText},
                               Button{Ui(form).PanelStart, Ui(form).LabelStartText},
                               Button{Ui(form).PanelStop, Ui(form).LabelStopText},
                               Button{Ui(form).PanelInfoClose, Ui(form).LabelInfoCloseText}}) {
    SCOPED_TRACE(button.label->text().toStdString());
    EXPECT_EQ(button.panel->cursor().shape(), Qt::PointingHandCursor);
    // A widget with no cursor of its own reports its parent's, so a hand inherited from the panel
    // passes as well.
    EXPECT_EQ(button.label->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(button.label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(button.label->geometry(), button.panel->rect());  // fills the button
    // Without focus of its own, a clicked button leaves the keyboard focus in the box being
    // edited, and Tab passes it by.
    EXPECT_EQ(button.panel->focusPolicy(), Qt::NoFocus);
  }
  for (TLabel* link :
       {Ui(form).LabelServerLink, Ui(form).LabelCreditEmail, Ui(form).LabelCreditWeb}) {
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
  }
}

TEST_F(WindowTreeTest, TabOrderAndFocus) {
  // Needs a window on screen: focusWidget() names a widget only while its window is active.
  TMainForm& form = ShownForm();
  EXPECT_FALSE(Ui(form).EditScanner->focusPolicy() & Qt::TabFocus);
  EXPECT_TRUE(Ui(form).RichEdit1->focusPolicy() & Qt::TabFocus);
  for (QWidget* panel : std::initializer_list<QWidget*>{
           Ui(form).PanelSettings, Ui(form).PanelService, Ui(form).PanelLogCard,
           Ui(form).PanelInfoOverlay, Ui(form).PanelInfoCard}) {
    EXPECT_EQ(panel->focusPolicy(), Qt::NoFocus);
  }
  // Sets the starting point explicitly, so the result does not depend on which control has the
  // focus when the window opens.
  Ui(form).EditDescription->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(Ui(form).EditDescription, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), Ui(form).EditWebPort);
  QTest::keyClick(Ui(form).EditWebPort, Qt::Key_Tab);
  // The service buttons lie between the port box and the log but take no focus, so one Tab goes
  // straight to the log.
  EXPECT_EQ(QApplication::focusWidget(), Ui(form).RichEdit1);
}

TEST_F(WindowTreeTest, TheOverlayIsTheLastChildOfTheWindow) {
  TMainForm& form = Form();
  QWidget* last = nullptr;
  // Qt stacks sibling widgets in the order of this list, the last on top. A widget added after the
  // overlay would be drawn over it and take its clicks. Children that are not widgets, such as
  // timers, have no place in the stacking and are passed over.
  for (QObject* child : form.children()) {
    if (auto* widget = qobject_cast<QWidget*>(child)) last = widget;
  }
  EXPECT_EQ(last, Ui(form).PanelInfoOverlay);
}

// Where the Windows faces are missing, the window still gets a face of the same kind.
TEST_F(WindowTreeTest, FacesResolveToFontsOfTheSameKind) {
  struct Case {
    const char* face;
    // The wanted face itself, then the replacements that count as the same kind. Only the family
    // is compared, so the Semibold case says nothing about the weight that was found.
    QStringList acceptable;
  };
  const Case cases[] = {
      {"Segoe UI", {"Segoe UI", "Open Sans", "Noto Sans", "Liberation Sans", "DejaVu Sans"}},
      {"Segoe UI Semibold",
       {"Segoe UI Semibold", "Open Sans", "Noto Sans", "Liberation Sans", "DejaVu Sans"}},
      {"Georgia", {"Georgia", "DejaVu Serif", "Noto Serif", "Liberation Serif"}},
      {"Consolas", {"Consolas", "DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono"}},
  };
  // Must come before the fonts below are resolved. The substitutes apply to the whole application,
  // which is why the form itself is not needed here.
  Form();  // installs the substitutes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.face);
    QFont font(c.face);
    font.setPixelSize(12);
    // QFontInfo describes the font really matched, where QFont would only repeat the requested
    // name.
    EXPECT_TRUE(c.acceptable.contains(QFontInfo(font).family()))
        << QFontInfo(font).family().toStdString();
  }
  // Asks the matched font itself, so a proportional replacement for Consolas fails whatever its
  // name.
  EXPECT_TRUE(QFontInfo(Ui(Form()).RichEdit1->font()).fixedPitch());
}

}  // namespace
}  // namespace quillet::control::testing
