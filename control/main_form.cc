#include "control/main_form.h"

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/lan_address.h"
#include "common/names.h"
#include "common/program_folder.h"
#include "control/colours.h"
#include "control/program_icon.h"
#include "platform/shell/shell.h"
#include "platform/twain/component.h"

namespace quillet::control {

namespace {

using colours::kGrey;

// Marks the panel's own lines in the log view (a property of their text's format).
constexpr int kPanelLineProperty = QTextFormat::UserProperty + 1;

// Where the Windows faces are missing, fonts of the same kind that Debian ships, in order of
// likeness; Qt uses the first one present.
void InstallFontSubstitutes() {
  static const bool installed = [] {
    // Open Sans is drawn by Segoe UI's designer and has a semibold face of its own.
    const QStringList sans = {"Open Sans", "Noto Sans", "Liberation Sans", "DejaVu Sans"};
    QFont::insertSubstitutions("Segoe UI", sans);
    QFont::insertSubstitutions("Segoe UI Semibold", sans);
    QFont::insertSubstitutions("Georgia", {"DejaVu Serif", "Noto Serif", "Liberation Serif"});
    QFont::insertSubstitutions("Consolas",
                               {"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono"});
    return true;
  }();
  (void)installed;
}

struct FontSpec {
  const char* face = nullptr;  // nullptr: the window font
  int pixels = 0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

QFont MakeFont(const FontSpec& spec) {
  QFont font(QString::fromLatin1(spec.face));
  font.setPixelSize(spec.pixels);
  // The semibold face is a family of its own on Windows; elsewhere the weight picks the face.
  if (QString::fromLatin1(spec.face).endsWith("Semibold")) font.setWeight(QFont::DemiBold);
  if (spec.bold) font.setWeight(QFont::Bold);
  font.setItalic(spec.italic);
  font.setUnderline(spec.underline);
  return font;
}

// What a row of the layout sets besides geometry, text, font and colours.
enum Flags : unsigned {
  kFixed = 1,         // a label that keeps its size
  kCentred = 2,       // text centred both ways
  kRightAligned = 4,  // text right-aligned (vertically centred with kCentred)
  kHand = 8,          // the hand cursor
  kHidden = 16,
  kWordWrap = 32,
};

constexpr int kNone = -1;  // no colour of this kind

// One control of the window's layout. Positions are relative to the parent, in pixels at 96 dpi.
struct ControlRow {
  const char* name;
  QWidget& (*control)(TMainForm&);
  QWidget* (*parent)(TMainForm&);  // nullptr: the window
  QRect geometry;                  // a label that sizes itself to its text starts with this size
  const char* text;
  FontSpec font;
  int colour;  // text colour of labels and boxes (#RRGGBB)
  int face;    // the colour a panel paints, the background of a box
  unsigned flags;
};

void OpenWithShell(const std::string& target) {
  // Like every link of the window: no owner, parameters or folder, and the result not looked at.
  platform::shell::ShellExecute("open", target, "", "", platform::shell::SW_SHOWNORMAL);
}

std::function<std::string()>& LocalAddressLookup() {
  static std::function<std::string()> lookup;
  return lookup;
}

}  // namespace

// The lookup's link back to the window. The lookup thread may outlive the window: the window
// unhooks itself when it goes, and the result is then dropped.
struct TMainForm::AddressLookup {
  std::mutex mu;
  TMainForm* form = nullptr;
};

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
  InstallFontSubstitutes();
  BuildControls();
  WireEvents();
}

TMainForm::~TMainForm() {
  if (lookup_) {
    std::lock_guard<std::mutex> lock(lookup_->mu);
    lookup_->form = nullptr;
  }
}

void TMainForm::SetLocalAddressLookupForTesting(std::function<std::string()> lookup) {
  LocalAddressLookup() = std::move(lookup);
}

#define CONTROL(Name) #Name, [](TMainForm & f) -> QWidget& { return f.Name; }
#define IN(Name) [](TMainForm& f) -> QWidget* { return &f.Name; }
#define WINDOW nullptr

void TMainForm::BuildControls() {
  setWindowTitle("QuilletServer - Control");
  setWindowIcon(ProgramIcon());
  resize(780, 700);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, colours::kWindowBack);
  setPalette(palette);
  setFont(MakeFont({"Segoe UI", 12}));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }

  const FontSpec title{"Segoe UI Semibold", 19};
  const FontSpec header{"Segoe UI Semibold", 16};
  const FontSpec text12{"Segoe UI", 12};
  const FontSpec text13{"Segoe UI", 13};
  const FontSpec semibold14{"Segoe UI Semibold", 14};
  const FontSpec link12{"Segoe UI", 12, false, false, true};
  const FontSpec window_font{};
  constexpr int kWhite = 0xFFFFFF, kGreyText = 0xA0A0A0, kBlue = 0x3D9DFF, kGreen = 0x50DC78;
  constexpr int kWindowBack = 0x141414, kCard = 0x1E1E1E, kBox = 0x272727, kFace = 0x3A3A3A;
  constexpr int kStopFace = 0xC83232, kBlack = 0x000000;
  constexpr unsigned kButtonText = kFixed | kCentred | kHand;

  // The control tree: each row names its parent, and a parent comes before its children.
  // clang-format off
  const ControlRow layout[] = {
      // control, parent, left, top, width, height, text, font, text colour, face, flags
      {CONTROL(LabelTitle), WINDOW, {80, 30, 300, 24}, "QuilletServer - Control", title, kWhite,
       kNone, 0},
      {CONTROL(LabelVersion), WINDOW, {388, 40, 27, 15}, "v4.0", {"Segoe UI", 11}, kGreyText,
       kNone, 0},
      {CONTROL(PanelLogo), WINDOW, {24, 20, 44, 44}, nullptr, {}, kNone, kWindowBack, 0},
      {CONTROL(ImageLogo), IN(PanelLogo), {6, 6, 32, 32}, nullptr, {}, kNone, kNone, 0},
      {CONTROL(ShapeLogoBorder), IN(PanelLogo), {0, 0, 44, 44}, nullptr, {}, kNone, kNone, 0},
      {CONTROL(LabelStatusPillText), WINDOW, {500, 20, 256, 30}, "\u25CF  unknown",
       {"Segoe UI Semibold", 20}, kWhite, kNone, kFixed | kRightAligned | kCentred},
      {CONTROL(PanelInfoBtn), WINDOW, {430, 26, 32, 32}, nullptr, {}, kNone, kFace, kHand},
      {CONTROL(LabelInfoBtnText), IN(PanelInfoBtn), {0, 0, 32, 32}, "i",
       {"Georgia", 18, true, true}, kBlue, kNone, kButtonText},
      {CONTROL(LabelServerLink), WINDOW, {500, 52, 256, 18}, "http://localhost:8001/", link12,
       kBlue, kNone, kFixed | kRightAligned | kHand | kHidden},
      // The settings card.
      {CONTROL(PanelSettings), WINDOW, {24, 84, 732, 200}, nullptr, {}, kNone, kCard, 0},
      {CONTROL(LabelSettingsHeader), IN(PanelSettings), {20, 16, 260, 21},
       "Scanner and server settings", header, kWhite, kNone, 0},
      {CONTROL(LabelScanner), IN(PanelSettings), {20, 54, 92, 15}, "Selected scanner",
       window_font, kGreyText, kNone, 0},
      {CONTROL(EditScanner), IN(PanelSettings), {20, 72, 470, 32}, "No scanner selected",
       text13, kWhite, kBox, 0},
      {CONTROL(PanelSelectScanner), IN(PanelSettings), {502, 72, 170, 32}, nullptr, {}, kNone,
       kFace, kHand},
      {CONTROL(LabelSelectScannerText), IN(PanelSelectScanner), {0, 0, 170, 32},
       "Select scanner", text12, kWhite, kNone, kButtonText},
      {CONTROL(LabelDescription), IN(PanelSettings), {20, 120, 118, 15}, "Server description *",
       window_font, kGreyText, kNone, 0},
      {CONTROL(EditDescription), IN(PanelSettings), {20, 138, 320, 32}, "", text13, kWhite,
       kBox, 0},
      {CONTROL(LabelWebPort), IN(PanelSettings), {360, 120, 71, 15}, "Web port *", window_font,
       kGreyText, kNone, 0},
      {CONTROL(EditWebPort), IN(PanelSettings), {360, 138, 130, 32}, "", text13, kWhite, kBox, 0},
      // The service card.
      {CONTROL(PanelService), WINDOW, {24, 300, 732, 110}, nullptr, {}, kNone, kCard, 0},
      {CONTROL(LabelServiceHeader), IN(PanelService), {20, 16, 200, 21}, "Windows service",
       header, kWhite, kNone, 0},
      {CONTROL(PanelInstall), IN(PanelService), {20, 54, 161, 36}, nullptr, {}, kNone, kFace,
       kHand},
      {CONTROL(LabelInstallText), IN(PanelInstall), {0, 0, 161, 36}, "+  Install", text13,
       kWhite, kNone, kButtonText},
      {CONTROL(PanelUninstall), IN(PanelService), {197, 54, 161, 36}, nullptr, {}, kNone, kFace,
       kHand},
      {CONTROL(LabelUninstallText), IN(PanelUninstall), {0, 0, 161, 36}, "\u2715  Uninstall",
       text13, kWhite, kNone, kButtonText},
      {CONTROL(PanelStart), IN(PanelService), {374, 54, 161, 36}, nullptr, {}, kNone, kFace,
       kHand},
      {CONTROL(LabelStartText), IN(PanelStart), {0, 0, 161, 36}, "\u25B6  Start", semibold14,
       kGreen, kNone, kButtonText},
      {CONTROL(PanelStop), IN(PanelService), {551, 54, 161, 36}, nullptr, {}, kNone, kStopFace,
       kHand},
      {CONTROL(LabelStopText), IN(PanelStop), {0, 0, 161, 36}, "\u25A0  Stop", semibold14,
       kWhite, kNone, kButtonText},
      // The log card.
      {CONTROL(PanelLogCard), WINDOW, {24, 426, 732, 254}, nullptr, {}, kNone, kCard, 0},
      {CONTROL(LabelLogHeader), IN(PanelLogCard), {20, 16, 30, 21}, "Log", header, kWhite,
       kNone, 0},
      {CONTROL(RichEdit1), IN(PanelLogCard), {20, 44, 692, 190}, nullptr, {"Consolas", 12},
       kGreyText, kBox, 0},
      // The overlay comes last, so that it lies above the three cards when shown.
      {CONTROL(PanelInfoOverlay), WINDOW, {0, 0, 780, 700}, nullptr, {}, kNone, kBlack, kHidden},
      {CONTROL(PanelInfoCard), IN(PanelInfoOverlay), {90, 70, 600, 560}, nullptr, {}, kNone,
       kCard, 0},
      {CONTROL(LabelInfoHeader), IN(PanelInfoCard), {24, 20, 200, 24}, "How to use", title,
       kWhite, kNone, 0},
      {CONTROL(PanelInfoClose), IN(PanelInfoCard), {556, 16, 28, 28}, nullptr, {}, kNone, kFace,
       kHand},
      {CONTROL(LabelInfoCloseText), IN(PanelInfoClose), {0, 0, 28, 28}, "X", text13, kWhite,
       kNone, kButtonText},
      {CONTROL(LabelInfoText), IN(PanelInfoCard), {24, 64, 552, 430}, "", text13, kGreyText,
       kNone, kFixed | kWordWrap},
      {CONTROL(LabelCreditPrefix), IN(PanelInfoCard), {24, 504, 0, 16}, "", text12, kGreyText,
       kNone, 0},
      {CONTROL(LabelCreditName), IN(PanelInfoCard), {24, 504, 0, 16}, "",
       {"Segoe UI Semibold", 12}, kGreen, kNone, 0},
      {CONTROL(LabelCreditSep1), IN(PanelInfoCard), {24, 504, 0, 16}, "", text12, kGreyText,
       kNone, 0},
      {CONTROL(LabelCreditEmail), IN(PanelInfoCard), {24, 504, 0, 16}, "", link12, kBlue, kNone,
       kHand},
      {CONTROL(LabelCreditSep2), IN(PanelInfoCard), {24, 504, 0, 16}, "", text12, kGreyText,
       kNone, 0},
      {CONTROL(LabelCreditWeb), IN(PanelInfoCard), {24, 504, 0, 16}, "", link12, kBlue, kNone,
       kHand},
  };
  // clang-format on

  for (const ControlRow& row : layout) {
    QWidget& control = row.control(*this);
    control.setObjectName(QString::fromLatin1(row.name));
    control.setParent(row.parent != nullptr ? row.parent(*this) : this);
    auto* label = qobject_cast<TLabel*>(&control);
    if (label != nullptr) label->SetAutoSize(false);  // sized once its text is in
    control.setGeometry(row.geometry);
    if (row.font.face != nullptr) control.setFont(MakeFont(row.font));
    if (row.flags & kHand) control.setCursor(Qt::PointingHandCursor);
    if (label != nullptr) {
      label->SetFontColor(QColor::fromRgb(row.colour));
      label->SetCaption(QString::fromUtf8(row.text));
      label->SetAutoSize(!(row.flags & kFixed));
      Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop;
      if (row.flags & kCentred) alignment = Qt::AlignCenter;
      if (row.flags & kRightAligned) {
        alignment = Qt::AlignRight | ((row.flags & kCentred) ? Qt::AlignVCenter : Qt::AlignTop);
      }
      label->setAlignment(alignment);
      label->setWordWrap(row.flags & kWordWrap);
    } else if (auto* panel = qobject_cast<TPanel*>(&control)) {
      panel->SetColor(QColor::fromRgb(row.face));
    } else if (auto* button = qobject_cast<TButtonPanel*>(&control)) {
      button->SetColor(QColor::fromRgb(row.face));
    } else if (row.face != kNone) {
      // The edit boxes and the log view.
      QPalette colours = control.palette();
      colours.setColor(QPalette::Base, QColor::fromRgb(row.face));
      colours.setColor(QPalette::Window, QColor::fromRgb(row.face));
      colours.setColor(QPalette::Text, QColor::fromRgb(row.colour));
      control.setPalette(colours);
      if (auto* edit = qobject_cast<TEdit*>(&control)) {
        edit->setTextMargins(6, 0, 6, 0);
        edit->setText(QString::fromUtf8(row.text));
      }
    }
    if (row.flags & kHidden) control.hide();
  }

  ImageLogo.setAlignment(Qt::AlignCenter);
  ImageLogo.setAttribute(Qt::WA_TranslucentBackground);
  ShapeLogoBorder.SetPen(colours::kBlue, 2);
  ShapeLogoBorder.SetCornerEllipse(10);
  EditScanner.setReadOnly(true);
  EditScanner.setFocusPolicy(Qt::ClickFocus);  // not a tab stop

  // A plain-text box lays out only the lines in view, so that a full view shows at once; each
  // line still carries its own colour.
  RichEdit1.setReadOnly(true);
  RichEdit1.setFrameShape(QFrame::NoFrame);
  RichEdit1.setLineWrapMode(QPlainTextEdit::WidgetWidth);
  RichEdit1.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  RichEdit1.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  RichEdit1.setFocusPolicy(Qt::StrongFocus);
  RichEdit1.setUndoRedoEnabled(false);  // a log is never edited; its history would only grow
  RichEdit1.verticalScrollBar()->setStyleSheet(DarkStyleSheet());

  // Tab order inside the settings card, then the log view.
  QWidget::setTabOrder(&EditDescription, &EditWebPort);
  QWidget::setTabOrder(&EditWebPort, &RichEdit1);

  Timer1.setObjectName("Timer1");
  Timer1.setParent(this);
  Timer1.setInterval(2000);

  // The component's work is posted to the window's own thread.
  twain_ = std::make_unique<platform::twain::TwainComponent>([this](std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
  });
}

#undef CONTROL
#undef IN
#undef WINDOW

void TMainForm::WireEvents() {
  connect(&PanelInfoBtn, &TButtonPanel::clicked, this, &TMainForm::PanelInfoBtnClick);
  connect(&LabelServerLink, &TLinkLabel::clicked, this, &TMainForm::LabelServerLinkClick);
  connect(&PanelSelectScanner, &TButtonPanel::clicked, this, &TMainForm::PanelSelectScannerClick);
  connect(&EditDescription, &TEdit::textChanged, this, &TMainForm::EditDescriptionChange);
  connect(&EditDescription, &TEdit::exited, this, &TMainForm::EditDescriptionExit);
  connect(&EditWebPort, &TEdit::textChanged, this, &TMainForm::EditWebPortChange);
  connect(&EditWebPort, &TEdit::exited, this, &TMainForm::EditWebPortExit);
  connect(&PanelInstall, &TButtonPanel::clicked, this, &TMainForm::PanelInstallClick);
  connect(&PanelUninstall, &TButtonPanel::clicked, this, &TMainForm::PanelUninstallClick);
  connect(&PanelStart, &TButtonPanel::clicked, this, &TMainForm::PanelStartClick);
  connect(&PanelStop, &TButtonPanel::clicked, this, &TMainForm::PanelStopClick);
  connect(&PanelInfoOverlay, &TButtonPanel::clicked, this, &TMainForm::PanelInfoOverlayClick);
  connect(&PanelInfoClose, &TButtonPanel::clicked, this, &TMainForm::PanelInfoCloseClick);
  connect(&LabelCreditEmail, &TLinkLabel::clicked, this, &TMainForm::LabelCreditEmailClick);
  connect(&LabelCreditWeb, &TLinkLabel::clicked, this, &TMainForm::LabelCreditWebClick);
  connect(&Timer1, &QTimer::timeout, this, &TMainForm::Timer1Timer);
  // The timer runs from the start; its first tick comes once the event loop runs.
  Timer1.start();
}

void TMainForm::FormCreate(QObject*) {
  RoundCorners();
  SetUsageText();
  SetCreditLine();
  PanelInfoOverlay.hide();
  // The address the server link names. The lookup may wait long for a DNS server, so the window
  // does not wait for it: the link names localhost until it returns.
  StartLocalAddressLookup();

  // The version label after the end of the title, bottoms aligned.
  LabelVersion.move(LabelTitle.x() + LabelTitle.width() + 8,
                    LabelTitle.y() + LabelTitle.height() - LabelVersion.height());
  ImageLogo.setPixmap(ProgramIcon().pixmap(32, 32));
  FServicePath = ProgramFolderText() + std::string(kServiceProgramName);

  // The boxes, the service's state and its log as they are now.
  LoadSettings();
  RefreshServiceStatus();
  RefreshLog();

  // Added last, so it stands on top of the log view.
  ServiceProgramPresent();
  // The view opens at its newest line, whatever put lines into it: the box scrolls to its caret
  // when it is first shown.
  RichEdit1.moveCursor(QTextCursor::Start);
}

void TMainForm::StartLocalAddressLookup() {
  if (lookup_) return;  // found once
  lookup_ = std::make_shared<AddressLookup>();
  lookup_->form = this;
  std::function<std::string()> lookup = LocalAddressLookup();
  if (!lookup) lookup = &LanIPv4Address;
  // Detached: a lookup that never returns must not keep the program from ending.
  std::thread([link = lookup_, lookup = std::move(lookup)] {
    const std::string address = lookup();
    std::lock_guard<std::mutex> lock(link->mu);
    if (link->form == nullptr) return;
    TMainForm* form = link->form;
    // Delivered on the window's thread; dropped by Qt if the window goes first.
    QMetaObject::invokeMethod(
        form,
        [form, address] {
          form->FLocalIP = address;
          if (!form->LabelServerLink.isHidden()) {
            form->LabelServerLink.SetCaption(form->ServerLinkText());
          }
          emit form->localIPFound();
        },
        Qt::QueuedConnection);
  }).detach();
}

// The rounded look of the cards, the boxes and the buttons, set once.
void TMainForm::RoundCorners() {
  const std::pair<QWidget*, int> corners[] = {
      {&PanelSettings, 14},  {&PanelService, 14},  {&PanelLogCard, 14},      {&EditScanner, 6},
      {&EditDescription, 6}, {&EditWebPort, 6},    {&PanelSelectScanner, 8}, {&PanelInstall, 8},
      {&PanelUninstall, 8},  {&PanelStart, 8},     {&PanelStop, 8},          {&PanelInfoBtn, 32},
      {&PanelInfoClose, 28}, {&PanelInfoCard, 14},
  };
  for (const auto& [control, r] : corners) RoundControl(control, r);
}

// The "How to use" text: seven paragraphs with an empty line between them.
void TMainForm::SetUsageText() {
  const QString paragraphs[] = {
      "1. Click \"Select scanner\" to choose the scanner this computer will use.",
      "2. Description and web port are required. The description identifies this server on the "
      "network; the web port is used by the built-in web page. If the port is already in use by "
      "another program, pick a different one.",
      "3. Click \"Install\" once to register the Windows service (only needed the first time, or "
      "after moving the program to a new folder). This also opens the web port on the Windows "
      "Firewall automatically.",
      "4. Click \"Start\" to run the service. Scanning and the built-in web page become available "
      "immediately, and stay available as long as the service is running - no further setup "
      "needed.",
      "5. Once running, a link appears under the status - it already shows this computer's "
      "network address, so it also works when opened from another computer on the network, not "
      "just from this one. Open it in a web browser to scan.",
      "6. Click \"Stop\" to stop the service, or \"Uninstall\" to remove it completely.",
      "The log below shows live activity from the running service.",
  };
  QString usage;
  for (const QString& paragraph : paragraphs) {
    if (!usage.isEmpty()) usage += "\r\n\r\n";
    usage += paragraph;
  }
  LabelInfoText.SetCaption(usage);
}

// The credit line under the usage text: the author's name, e-mail address and web host.
void TMainForm::SetCreditLine() {
  LabelCreditPrefix.SetCaption("Created by ");
  LabelCreditName.SetCaption(QString::fromUtf8(QUILLET_CREDIT_NAME));
  LabelCreditSep1.SetCaption("  -  email: ");
  LabelCreditEmail.SetCaption(QString::fromUtf8(QUILLET_CREDIT_EMAIL));
  LabelCreditSep2.SetCaption("  -  web: ");
  LabelCreditWeb.SetCaption(QString::fromUtf8(QUILLET_CREDIT_WEB));

  // Laid out left to right as one line.
  LabelCreditPrefix.move(LabelInfoText.x(), LabelCreditPrefix.y());
  TLabel* const credit[] = {&LabelCreditPrefix, &LabelCreditName, &LabelCreditSep1,
                            &LabelCreditEmail,  &LabelCreditSep2, &LabelCreditWeb};
  for (std::size_t i = 1; i < std::size(credit); ++i) {
    credit[i]->move(credit[i - 1]->x() + credit[i - 1]->width(), credit[i]->y());
  }
}

void TMainForm::RoundControl(QWidget* control, int r) {
  // The control paints its face in the rounded outline, antialiased, and a button takes clicks
  // only inside it.
  if (auto* panel = qobject_cast<TPanel*>(control)) panel->SetCornerEllipse(r);
  if (auto* button = qobject_cast<TButtonPanel*>(control)) button->SetCornerEllipse(r);
  if (auto* edit = qobject_cast<TEdit*>(control)) edit->SetCornerEllipse(r);
}

std::string TMainForm::GetLocalIPv4() {
  if (LocalAddressLookup()) return LocalAddressLookup()();
  return LanIPv4Address();
}

void InsertLogLineAtTop(QTextDocument* document, const QString& text, const QColor& color,
                        bool panel_line) {
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::Start);
  QTextCharFormat format;
  format.setForeground(color);
  if (panel_line) format.setProperty(kPanelLineProperty, true);
  cursor.insertText(text, format);
  cursor.insertBlock();
}

bool IsPanelLine(const QTextBlock& block) {
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    if (it.fragment().isValid()) {
      return it.fragment().charFormat().boolProperty(kPanelLineProperty);
    }
  }
  return false;
}

void TMainForm::AddLogLine(const QString& text, const QColor& color) {
  InsertLogLineAtTop(RichEdit1.document(), text, color, /*panel_line=*/true);
  // The box's own caret goes back to the top too: the box scrolls to its caret when it is first
  // shown, and text inserted at the caret pushes it down.
  RichEdit1.moveCursor(QTextCursor::Start);
  RichEdit1.verticalScrollBar()->setValue(RichEdit1.verticalScrollBar()->minimum());
}

void TMainForm::PanelInfoBtnClick() {
  PanelInfoOverlay.raise();
  PanelInfoOverlay.show();
}

void TMainForm::PanelInfoCloseClick() { PanelInfoOverlay.hide(); }

void TMainForm::PanelInfoOverlayClick() { PanelInfoOverlay.hide(); }

void TMainForm::LabelServerLinkClick() {
  RunHandler([this] {
    const QString link = LabelServerLink.text();
    QGuiApplication::clipboard()->setText(link);
    AddLogLine("Server link copied to clipboard: " + link, kGrey);
    OpenWithShell(link.toStdString());
  });
}

void TMainForm::LabelCreditEmailClick() {
  RunHandler([this] { OpenWithShell("mailto:" + LabelCreditEmail.text().toStdString()); });
}

void TMainForm::LabelCreditWebClick() {
  RunHandler([this] { OpenWithShell("http://" + LabelCreditWeb.text().toStdString()); });
}

std::string TMainForm::ProgramFolderText() const {
  std::string folder = quillet::ProgramFolder().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace quillet::control
