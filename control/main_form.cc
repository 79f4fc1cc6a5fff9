#include "control/main_form.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/names.h"
#include "common/program_folder.h"
#include "control/colours.h"
#include "control/local_ipv4.h"
#include "control/program_icon.h"
#include "platform/shell/shell.h"
#include "platform/twain/component.h"

namespace quillet::control {

namespace {

using colours::kBlack;
using colours::kBlue;
using colours::kBoxBack;
using colours::kButtonFace;
using colours::kCardBack;
using colours::kGreen;
using colours::kGrey;
using colours::kRed;
using colours::kStopFace;
using colours::kWhite;
using colours::kWindowBack;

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
  const char* face;
  int pixels;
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

TPanel* NewPanel(QWidget* parent, QRect geometry, const QColor& color) {
  auto* panel = new TPanel(parent);
  panel->setGeometry(geometry);
  panel->SetColor(color);
  return panel;
}

// A label; `font` unset means the window font. `fixed` labels keep their size.
TLabel* NewLabel(QWidget* parent, QRect geometry, const QString& text, const QColor& color,
                 const QFont* font = nullptr, bool fixed = false) {
  auto* label = new TLabel(parent);
  label->setGeometry(geometry);
  label->SetAutoSize(false);
  if (font != nullptr) label->setFont(*font);
  label->SetFontColor(color);
  label->SetCaption(text);
  label->SetAutoSize(!fixed);
  return label;
}

TEdit* NewEdit(QWidget* parent, QRect geometry, const QString& text) {
  auto* edit = new TEdit(parent);
  edit->setGeometry(geometry);
  edit->setFont(MakeFont({"Segoe UI", 13}));
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base, kBoxBack);
  palette.setColor(QPalette::Text, kWhite);
  palette.setColor(QPalette::Window, kBoxBack);
  edit->setPalette(palette);
  edit->setFrame(false);
  edit->setTextMargins(6, 0, 6, 0);
  edit->setText(text);
  return edit;
}

// A button: a panel with a label filling it, both with the hand cursor.
TLabel* NewButton(QWidget* parent, TPanel*& panel, QRect geometry, const QColor& face,
                  const QString& text, const QFont& font, const QColor& text_color) {
  panel = NewPanel(parent, geometry, face);
  panel->setCursor(Qt::PointingHandCursor);
  TLabel* label = NewLabel(panel, QRect(0, 0, geometry.width(), geometry.height()), text,
                           text_color, &font, /*fixed=*/true);
  label->setAlignment(Qt::AlignCenter);
  label->setCursor(Qt::PointingHandCursor);
  return label;
}

void OpenWithShell(const std::string& target) {
  // Like every link of the window: no owner, parameters or folder, and the result not looked at.
  platform::shell::ShellExecute("open", target, "", "", platform::shell::SW_SHOWNORMAL);
}

}  // namespace

std::string FirstNonLoopbackIPv4(const addrinfo* list) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    const std::string candidate(text);
    if (!candidate.empty() && candidate.compare(0, 4, "127.") != 0) return candidate;
  }
  return {};
}

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
  InstallFontSubstitutes();
  BuildControls();
  WireEvents();
}

TMainForm::~TMainForm() = default;

void TMainForm::BuildControls() {
  setWindowTitle("QuilletServer - Control");
  setWindowIcon(ProgramIcon());
  resize(780, 700);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kWindowBack);
  setPalette(palette);
  setFont(MakeFont({"Segoe UI", 12}));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }

  const QFont title_font = MakeFont({"Segoe UI Semibold", 19});
  const QFont header_font = MakeFont({"Segoe UI Semibold", 16});
  const QFont text12 = MakeFont({"Segoe UI", 12});
  const QFont text13 = MakeFont({"Segoe UI", 13});
  const QFont semibold14 = MakeFont({"Segoe UI Semibold", 14});
  const QFont link12 = MakeFont({"Segoe UI", 12, false, false, true});

  LabelTitle = NewLabel(this, {80, 30, 300, 24}, "QuilletServer - Control", kWhite, &title_font);
  const QFont version_font = MakeFont({"Segoe UI", 11});
  LabelVersion = NewLabel(this, {388, 40, 27, 15}, "v4.0", kGrey, &version_font);

  PanelLogo = NewPanel(this, {24, 20, 44, 44}, kWindowBack);
  ImageLogo = new QLabel(PanelLogo);
  ImageLogo->setGeometry(6, 6, 32, 32);
  ImageLogo->setAlignment(Qt::AlignCenter);
  ImageLogo->setAttribute(Qt::WA_TranslucentBackground);
  ShapeLogoBorder = new TShape(PanelLogo);
  ShapeLogoBorder->setGeometry(0, 0, 44, 44);
  ShapeLogoBorder->pen_color = kBlue;
  ShapeLogoBorder->pen_width = 2;
  ShapeLogoBorder->corner = 10;

  const QFont pill_font = MakeFont({"Segoe UI Semibold", 20});
  LabelStatusPillText =
      NewLabel(this, {500, 20, 256, 30}, "●  unknown", kWhite, &pill_font, /*fixed=*/true);
  LabelStatusPillText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  const QFont info_font = MakeFont({"Georgia", 18, true, true});
  LabelInfoBtnText =
      NewButton(this, PanelInfoBtn, {430, 26, 32, 32}, kButtonFace, "i", info_font, kBlue);

  LabelServerLink = NewLabel(this, {500, 52, 256, 18}, "http://localhost:8001/", kBlue, &link12,
                             /*fixed=*/true);
  LabelServerLink->setAlignment(Qt::AlignRight | Qt::AlignTop);
  LabelServerLink->setCursor(Qt::PointingHandCursor);
  LabelServerLink->hide();

  // The settings card.
  PanelSettings = NewPanel(this, {24, 84, 732, 200}, kCardBack);
  LabelSettingsHeader = NewLabel(PanelSettings, {20, 16, 260, 21}, "Scanner and server settings",
                                 kWhite, &header_font);
  LabelScanner = NewLabel(PanelSettings, {20, 54, 92, 15}, "Selected scanner", kGrey);
  EditScanner = NewEdit(PanelSettings, {20, 72, 470, 32}, "No scanner selected");
  EditScanner->setReadOnly(true);
  EditScanner->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  LabelSelectScannerText = NewButton(PanelSettings, PanelSelectScanner, {502, 72, 170, 32},
                                     kButtonFace, "Select scanner", text12, kWhite);
  LabelDescription = NewLabel(PanelSettings, {20, 120, 118, 15}, "Server description *", kGrey);
  EditDescription = NewEdit(PanelSettings, {20, 138, 320, 32}, "");
  LabelWebPort = NewLabel(PanelSettings, {360, 120, 71, 15}, "Web port *", kGrey);
  EditWebPort = NewEdit(PanelSettings, {360, 138, 130, 32}, "");

  // The service card.
  PanelService = NewPanel(this, {24, 300, 732, 110}, kCardBack);
  LabelServiceHeader =
      NewLabel(PanelService, {20, 16, 200, 21}, "Windows service", kWhite, &header_font);
  LabelInstallText = NewButton(PanelService, PanelInstall, {20, 54, 161, 36}, kButtonFace,
                               "+  Install", text13, kWhite);
  LabelUninstallText = NewButton(PanelService, PanelUninstall, {197, 54, 161, 36}, kButtonFace,
                                 "✕  Uninstall", text13, kWhite);
  LabelStartText = NewButton(PanelService, PanelStart, {374, 54, 161, 36}, kButtonFace, "▶  Start",
                             semibold14, kGreen);
  LabelStopText = NewButton(PanelService, PanelStop, {551, 54, 161, 36}, kStopFace, "■  Stop",
                            semibold14, kWhite);

  // The log card.
  PanelLogCard = NewPanel(this, {24, 426, 732, 254}, kCardBack);
  LabelLogHeader = NewLabel(PanelLogCard, {20, 16, 30, 21}, "Log", kWhite, &header_font);
  RichEdit1 = new QTextEdit(PanelLogCard);
  RichEdit1->setGeometry(20, 44, 692, 190);
  RichEdit1->setFont(MakeFont({"Consolas", 12}));
  RichEdit1->setReadOnly(true);
  RichEdit1->setAcceptRichText(true);
  RichEdit1->setFrameShape(QFrame::NoFrame);
  RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  RichEdit1->setFocusPolicy(Qt::StrongFocus);
  {
    QPalette log_palette = RichEdit1->palette();
    log_palette.setColor(QPalette::Base, kBoxBack);
    log_palette.setColor(QPalette::Text, kGrey);
    RichEdit1->setPalette(log_palette);
    RichEdit1->setTextColor(kGrey);
  }

  // The overlay comes last, so that it lies above the three cards when shown.
  PanelInfoOverlay = NewPanel(this, {0, 0, 780, 700}, kBlack);
  PanelInfoOverlay->hide();
  PanelInfoCard = NewPanel(PanelInfoOverlay, {90, 70, 600, 560}, kCardBack);
  LabelInfoHeader = NewLabel(PanelInfoCard, {24, 20, 200, 24}, "How to use", kWhite, &title_font);
  LabelInfoCloseText =
      NewButton(PanelInfoCard, PanelInfoClose, {556, 16, 28, 28}, kButtonFace, "X", text13, kWhite);
  LabelInfoText = NewLabel(PanelInfoCard, {24, 64, 552, 430}, "", kGrey, &text13, /*fixed=*/true);
  LabelInfoText->setWordWrap(true);
  const QFont credit_name_font = MakeFont({"Segoe UI Semibold", 12});
  LabelCreditPrefix = NewLabel(PanelInfoCard, {24, 504, 0, 16}, "", kGrey, &text12);
  LabelCreditName = NewLabel(PanelInfoCard, {24, 504, 0, 16}, "", kGreen, &credit_name_font);
  LabelCreditSep1 = NewLabel(PanelInfoCard, {24, 504, 0, 16}, "", kGrey, &text12);
  LabelCreditEmail = NewLabel(PanelInfoCard, {24, 504, 0, 16}, "", kBlue, &link12);
  LabelCreditEmail->setCursor(Qt::PointingHandCursor);
  LabelCreditSep2 = NewLabel(PanelInfoCard, {24, 504, 0, 16}, "", kGrey, &text12);
  LabelCreditWeb = NewLabel(PanelInfoCard, {24, 504, 0, 16}, "", kBlue, &link12);
  LabelCreditWeb->setCursor(Qt::PointingHandCursor);

  // Tab order inside the settings card, then the log view.
  QWidget::setTabOrder(EditDescription, EditWebPort);
  QWidget::setTabOrder(EditWebPort, RichEdit1);

  Timer1 = new QTimer(this);
  Timer1->setInterval(2000);

  // The component's work is posted to the window's own thread.
  Twain = std::make_unique<platform::twain::TwainComponent>([this](std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
  });
}

void TMainForm::WireEvents() {
  auto bind = [this](void (TMainForm::*handler)(QObject*)) {
    return [this, handler](QObject* sender) { (this->*handler)(sender); };
  };
  PanelInfoBtn->OnClick = LabelInfoBtnText->OnClick = bind(&TMainForm::PanelInfoBtnClick);
  LabelServerLink->OnClick = bind(&TMainForm::LabelServerLinkClick);
  PanelSelectScanner->OnClick = LabelSelectScannerText->OnClick =
      bind(&TMainForm::PanelSelectScannerClick);
  EditDescription->OnChange = bind(&TMainForm::EditDescriptionChange);
  EditDescription->OnExit = bind(&TMainForm::EditDescriptionExit);
  EditWebPort->OnChange = bind(&TMainForm::EditWebPortChange);
  EditWebPort->OnExit = bind(&TMainForm::EditWebPortExit);
  PanelInstall->OnClick = LabelInstallText->OnClick = bind(&TMainForm::PanelInstallClick);
  PanelUninstall->OnClick = LabelUninstallText->OnClick = bind(&TMainForm::PanelUninstallClick);
  PanelStart->OnClick = LabelStartText->OnClick = bind(&TMainForm::PanelStartClick);
  PanelStop->OnClick = LabelStopText->OnClick = bind(&TMainForm::PanelStopClick);
  PanelInfoOverlay->OnClick = bind(&TMainForm::PanelInfoOverlayClick);
  PanelInfoClose->OnClick = LabelInfoCloseText->OnClick = bind(&TMainForm::PanelInfoCloseClick);
  LabelCreditEmail->OnClick = bind(&TMainForm::LabelCreditEmailClick);
  LabelCreditWeb->OnClick = bind(&TMainForm::LabelCreditWebClick);
  QObject::connect(Timer1, &QTimer::timeout, this, [this] {
    RunHandler([this](QObject* sender) { Timer1Timer(sender); }, Timer1);
  });
  // The timer runs from the start; its first tick comes once the event loop runs.
  Timer1->start();
}

void TMainForm::FormCreate(QObject*) {
  RoundCorners();
  SetUsageText();
  SetCreditLine();
  PanelInfoOverlay->hide();
  // The address the server link names, found once.
  FLocalIP = GetLocalIPv4();

  // The version label after the end of the title, bottoms aligned.
  LabelVersion->move(LabelTitle->x() + LabelTitle->width() + 8,
                     LabelTitle->y() + LabelTitle->height() - LabelVersion->height());
  ImageLogo->setPixmap(ProgramIcon().pixmap(32, 32));
  FServicePath = ProgramFolderText() + std::string(kServiceProgramName);

  // The boxes, the service's state and its log as they are now.
  LoadSettings();
  RefreshServiceStatus();
  RefreshLog();

  // Added last, so it stands on top of the log view.
  ServiceProgramPresent();
  // The view opens at its newest line, whatever put lines into it: the box scrolls to its caret
  // when it is first shown.
  RichEdit1->moveCursor(QTextCursor::Start);
}

// The rounded look of the cards, the boxes and the buttons; the regions are set once.
void TMainForm::RoundCorners() {
  RoundControl(PanelSettings, 14);
  RoundControl(PanelService, 14);
  RoundControl(PanelLogCard, 14);
  RoundControl(EditScanner, 6);
  RoundControl(EditDescription, 6);
  RoundControl(EditWebPort, 6);
  RoundControl(PanelSelectScanner, 8);
  RoundControl(PanelInstall, 8);
  RoundControl(PanelUninstall, 8);
  RoundControl(PanelStart, 8);
  RoundControl(PanelStop, 8);
  RoundControl(PanelInfoBtn, 32);
  RoundControl(PanelInfoClose, 28);
  RoundControl(PanelInfoCard, 14);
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
  LabelInfoText->SetCaption(usage);
}

// The credit line under the usage text: the author's name, e-mail address and web host.
void TMainForm::SetCreditLine() {
  LabelCreditPrefix->SetCaption("Created by ");
  LabelCreditName->SetCaption(QString::fromUtf8(QUILLET_CREDIT_NAME));
  LabelCreditSep1->SetCaption("  -  email: ");
  LabelCreditEmail->SetCaption(QString::fromUtf8(QUILLET_CREDIT_EMAIL));
  LabelCreditSep2->SetCaption("  -  web: ");
  LabelCreditWeb->SetCaption(QString::fromUtf8(QUILLET_CREDIT_WEB));

  // Laid out left to right as one line.
  LabelCreditPrefix->move(LabelInfoText->x(), LabelCreditPrefix->y());
  TLabel* const credit[] = {LabelCreditPrefix, LabelCreditName, LabelCreditSep1,
                            LabelCreditEmail,  LabelCreditSep2, LabelCreditWeb};
  for (std::size_t i = 1; i < std::size(credit); ++i) {
    credit[i]->move(credit[i - 1]->x() + credit[i - 1]->width(), credit[i]->y());
  }
}

void TMainForm::RoundControl(QWidget* control, int r) {
  // The rounded rectangle (0, 0)–(width + 1, height + 1) with a corner ellipse r × r, as the
  // system's region builder makes it: that leaves the far edge out, so the region covers the
  // control exactly and a square control with r equal to its side becomes a circle. Built as two
  // crossing bars and an ellipse in each corner.
  const int w = control->width();
  const int h = control->height();
  const int half = r / 2;
  QRegion region(QRect(half, 0, w - 2 * half, h));
  region += QRegion(QRect(0, half, w, h - 2 * half));
  region += QRegion(QRect(0, 0, r, r), QRegion::Ellipse);
  region += QRegion(QRect(w - r, 0, r, r), QRegion::Ellipse);
  region += QRegion(QRect(0, h - r, r, r), QRegion::Ellipse);
  region += QRegion(QRect(w - r, h - r, r, r), QRegion::Ellipse);
  control->setMask(region);
  control->update();
}

std::string TMainForm::GetLocalIPv4() {
  std::string result;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return result;
  result = FirstNonLoopbackIPv4(list);
  freeaddrinfo(list);
  return result;
}

void InsertLogLineAtTop(QTextDocument* document, const QString& text, const QColor& color) {
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::Start);
  QTextCharFormat format;
  format.setForeground(color);
  cursor.insertText(text, format);
  cursor.insertBlock();
}

void TMainForm::AddLogLine(const QString& text, const QColor& color) {
  InsertLogLineAtTop(RichEdit1->document(), text, color);
  // The box's own caret goes back to the top too: the box scrolls to its caret when it is first
  // shown, and text inserted at the caret pushes it down.
  RichEdit1->moveCursor(QTextCursor::Start);
  RichEdit1->verticalScrollBar()->setValue(RichEdit1->verticalScrollBar()->minimum());
}

void TMainForm::PanelInfoBtnClick(QObject*) {
  PanelInfoOverlay->raise();
  PanelInfoOverlay->show();
}

void TMainForm::PanelInfoCloseClick(QObject*) { PanelInfoOverlay->hide(); }

void TMainForm::PanelInfoOverlayClick(QObject*) { PanelInfoOverlay->hide(); }

void TMainForm::LabelServerLinkClick(QObject*) {
  const QString link = LabelServerLink->text();
  QGuiApplication::clipboard()->setText(link);
  AddLogLine("Server link copied to clipboard: " + link, kGrey);
  OpenWithShell(link.toStdString());
}

void TMainForm::LabelCreditEmailClick(QObject*) {
  OpenWithShell("mailto:" + LabelCreditEmail->text().toStdString());
}

void TMainForm::LabelCreditWebClick(QObject*) {
  OpenWithShell("http://" + LabelCreditWeb->text().toStdString());
}

std::string TMainForm::ProgramFolderText() const {
  std::string folder = quillet::ProgramFolder().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace quillet::control
