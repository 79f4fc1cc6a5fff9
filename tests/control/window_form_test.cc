// The window's create event and the window's own handlers: the rounded regions, the version
// label, the usage text and credit line, the overlay, the server link and the log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScrollBar>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/activity_log.h"
#include "control/local_ipv4.h"
#include "tests/control/window_support.h"

namespace quillet::control::testing {
namespace {

namespace fs = std::filesystem;

class WindowFormTest : public WindowTest {};

TEST_F(WindowFormTest, AMissingServiceProgramIsTheTopLineInRed) {
  // A service log with lines of its own: the line about the missing program still comes first.
  {
    std::ofstream log(LogFileIn(machine_.program_folder()), std::ios::binary);
    log << "19.12.2025 10:00:00 Service started\r\n19.12.2025 10:00:01 GET /\r\n";
  }
  TMainForm& form = Form();
  const std::string folder = machine_.program_folder().string() + "/";
  EXPECT_EQ(form.ProgramFolderText(), folder);
  EXPECT_EQ(form.FServicePath, folder + "QuilletService");
  EXPECT_EQ(LogLineText(form.RichEdit1, 0).toStdString(), "QuilletService not found in " + folder);
  EXPECT_EQ(LogLineColor(form.RichEdit1, 0), QColor(0xFF4040));
}

TEST_F(WindowFormTest, APresentServiceProgramAddsNoLine) {
  const fs::path program = machine_.program_folder() / "QuilletService";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  TMainForm& form = Form();
  EXPECT_FALSE(form.RichEdit1->toPlainText().contains("not found"));
}

// Lines put into the view before the window is first shown: it opens at the top, newest first.
TEST_F(WindowFormTest, TheWindowOpensWithTheLogViewAtItsTop) {
  {
    std::ofstream log(LogFileIn(machine_.program_folder()), std::ios::binary);
    for (int i = 0; i < 120; ++i) log << "19.12.2025 10:00:00 GET line " << i << "\r\n";
  }
  TMainForm& form = ShownForm();
  QApplication::processEvents();
  ASSERT_GT(form.RichEdit1->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(form.RichEdit1->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(LogLineText(form.RichEdit1, 0).startsWith("QuilletService not found in "));
}

TEST_F(WindowFormTest, RoundedRegions) {
  TMainForm& form = Form();
  // The two round buttons are circles that fill their square.
  EXPECT_EQ(form.PanelInfoBtn->mask(), QRegion(QRect(0, 0, 32, 32), QRegion::Ellipse));
  EXPECT_EQ(form.PanelInfoClose->mask(), QRegion(QRect(0, 0, 28, 28), QRegion::Ellipse));

  struct Case {
    QWidget* control;
    int r;
  };
  const Case cases[] = {
      {form.PanelSettings, 14}, {form.PanelService, 14},      {form.PanelLogCard, 14},
      {form.PanelInfoCard, 14}, {form.EditScanner, 6},        {form.EditDescription, 6},
      {form.EditWebPort, 6},    {form.PanelSelectScanner, 8}, {form.PanelInstall, 8},
      {form.PanelUninstall, 8}, {form.PanelStart, 8},         {form.PanelStop, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control->objectName().toStdString() + " r=" + std::to_string(c.r));
    const QRegion mask = c.control->mask();
    const int w = c.control->width(), h = c.control->height(), half = c.r / 2;
    EXPECT_EQ(mask.boundingRect(), c.control->rect());
    // The four corner pixels are cut away ...
    for (QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)}) {
      EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
    }
    // ... the edges are whole from half the ellipse on, and the middle is in.
    for (QPoint edge : {QPoint(half, 0), QPoint(w - 1 - half, 0), QPoint(0, half),
                        QPoint(w - 1, h - 1 - half), QPoint(w / 2, h / 2)}) {
      EXPECT_TRUE(mask.contains(edge)) << edge.x() << "," << edge.y();
    }
  }
  // The cards' corner ellipse is 14 px: a quarter of a circle of radius 7 in each corner.
  const QRegion card = form.PanelSettings->mask();
  EXPECT_FALSE(card.contains(QPoint(1, 1)));
  EXPECT_TRUE(card.contains(QPoint(2, 2)));
  EXPECT_FALSE(card.contains(QPoint(0, 2)));
  EXPECT_TRUE(card.contains(QPoint(0, 7)));
}

TEST_F(WindowFormTest, TheVersionFollowsTheTitleWhateverItsWidth) {
  struct Case {
    const char* face;
    int pixels;
  };
  for (const Case& c : {Case{"Segoe UI Semibold", 19}, Case{"Consolas", 26}, Case{"Georgia", 12}}) {
    SCOPED_TRACE(c.face);
    TMainForm form;
    form.Timer1->stop();
    QFont font(c.face);
    font.setPixelSize(c.pixels);
    form.LabelTitle->setFont(font);  // resizes the title to its text
    form.FormCreate(&form);
    const QFontMetrics metrics(form.LabelTitle->font());
    EXPECT_EQ(form.LabelTitle->width(), metrics.horizontalAdvance("QuilletServer - Control"));
    EXPECT_EQ(form.LabelVersion->x(), form.LabelTitle->x() + form.LabelTitle->width() + 8);
    EXPECT_EQ(form.LabelVersion->y() + form.LabelVersion->height(),
              form.LabelTitle->y() + form.LabelTitle->height());
    EXPECT_EQ(form.LabelVersion->text(), "v4.0");
  }
}

TEST_F(WindowFormTest, UsageTextAndCreditLine) {
  TMainForm& form = Form();
  const QString text = form.LabelInfoText->text();
  const QStringList paragraphs = text.split("\r\n\r\n");
  ASSERT_EQ(paragraphs.size(), 7);
  EXPECT_EQ(paragraphs[0],
            "1. Click \"Select scanner\" to choose the scanner this computer will use.");
  EXPECT_EQ(paragraphs[1],
            "2. Description and web port are required. The description identifies this server "
            "on the network; the web port is used by the built-in web page. If the port is "
            "already in use by another program, pick a different one.");
  EXPECT_EQ(paragraphs[2],
            "3. Click \"Install\" once to register the Windows service (only needed the first "
            "time, or after moving the program to a new folder). This also opens the web port on "
            "the Windows Firewall automatically.");
  EXPECT_EQ(paragraphs[3],
            "4. Click \"Start\" to run the service. Scanning and the built-in web page become "
            "available immediately, and stay available as long as the service is running - no "
            "further setup needed.");
  EXPECT_EQ(paragraphs[4],
            "5. Once running, a link appears under the status - it already shows this computer's "
            "network address, so it also works when opened from another computer on the network, "
            "not just from this one. Open it in a web browser to scan.");
  EXPECT_EQ(paragraphs[5],
            "6. Click \"Stop\" to stop the service, or \"Uninstall\" to remove it completely.");
  EXPECT_EQ(paragraphs[6], "The log below shows live activity from the running service.");
  EXPECT_FALSE(text.endsWith("\n"));
  EXPECT_EQ(text.count("\r\n"), 12);  // only the six empty lines between paragraphs

  // One line, left to right, each label where the one before it ends.
  TLabel* const line[] = {form.LabelCreditPrefix, form.LabelCreditName, form.LabelCreditSep1,
                          form.LabelCreditEmail,  form.LabelCreditSep2, form.LabelCreditWeb};
  EXPECT_EQ(form.LabelCreditPrefix->x(), form.LabelInfoText->x());
  for (std::size_t i = 0; i < std::size(line); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(line[i]->y(), 504);
    EXPECT_FALSE(line[i]->text().isEmpty());
    EXPECT_EQ(line[i]->width(), QFontMetrics(line[i]->font()).horizontalAdvance(line[i]->text()));
    if (i > 0) {
      EXPECT_EQ(line[i]->x(), line[i - 1]->x() + line[i - 1]->width());
    }
  }
  EXPECT_EQ(form.LabelCreditPrefix->text(), "Created by ");
  EXPECT_EQ(form.LabelCreditSep1->text(), "  -  email: ");
  EXPECT_EQ(form.LabelCreditSep2->text(), "  -  web: ");
  EXPECT_FALSE(form.LabelCreditWeb->text().contains("://"));
}

TEST_F(WindowFormTest, TheOverlayOpensAndCloses) {
  TMainForm& form = ShownForm();
  EXPECT_FALSE(form.PanelInfoOverlay->isVisible());

  // Opened by the info button, on top of the cards.
  QTest::mouseClick(form.LabelInfoBtnText, Qt::LeftButton);
  ASSERT_TRUE(form.PanelInfoOverlay->isVisible());
  EXPECT_EQ(form.childAt(90 + 10, 70 + 300), form.PanelInfoCard);
  EXPECT_EQ(form.childAt(30, 400), form.PanelInfoOverlay);

  // Clicks on the card, its text or its header do nothing.
  QTest::mouseClick(form.PanelInfoCard, Qt::LeftButton, {}, QPoint(10, 300));
  QTest::mouseClick(form.LabelInfoText, Qt::LeftButton, {}, QPoint(100, 100));
  QTest::mouseClick(form.LabelInfoHeader, Qt::LeftButton);
  EXPECT_TRUE(form.PanelInfoOverlay->isVisible());

  // The black area around the card closes it.
  QTest::mouseClick(form.PanelInfoOverlay, Qt::LeftButton, {}, QPoint(30, 400));
  EXPECT_FALSE(form.PanelInfoOverlay->isVisible());

  // So do the close button's label and the close button's panel.
  QTest::mouseClick(form.PanelInfoBtn, Qt::LeftButton, {}, QPoint(16, 16));
  ASSERT_TRUE(form.PanelInfoOverlay->isVisible());
  QTest::mouseClick(form.LabelInfoCloseText, Qt::LeftButton);
  EXPECT_FALSE(form.PanelInfoOverlay->isVisible());
  form.PanelInfoBtnClick(nullptr);
  form.PanelInfoCloseClick(nullptr);
  EXPECT_FALSE(form.PanelInfoOverlay->isVisible());

  // While it is hidden, the buttons beneath get the clicks again.
  EXPECT_EQ(form.childAt(430 + 16, 26 + 16), form.LabelInfoBtnText);
}

// A stand-in for the desktop's opener on PATH that writes down what it was asked to open.
class FakeOpener {
 public:
  explicit FakeOpener(const fs::path& folder) : folder_(folder), record_(folder / "opened") {
    fs::create_directories(folder_);
    const fs::path script = folder_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" << record_.string()
                          << ".part\" && mv \"" << record_.string() << ".part\" \""
                          << record_.string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (folder_.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

  // What the opener got, once it has run (the opener is not waited for by the window).
  std::string Opened() {
    for (int i = 0; i < 3000 && !fs::exists(record_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record_);
    std::string line;
    std::getline(in, line);
    fs::remove(record_);
    return line;
  }

 private:
  fs::path folder_, record_;
  std::string old_path_;
};

TEST_F(WindowFormTest, TheServerLinkIsCopiedLoggedAndOpened) {
  FakeOpener opener(machine_.path() / "opener");
  TMainForm& form = ShownForm();
  form.LabelServerLink->SetCaption("http://192.168.1.20:8001/");
  form.LabelServerLink->show();
  QGuiApplication::clipboard()->setText("something else");

  QTest::mouseClick(form.LabelServerLink, Qt::LeftButton, {}, QPoint(200, 9));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://192.168.1.20:8001/");
  EXPECT_EQ(LogLineText(form.RichEdit1, 0),
            "Server link copied to clipboard: http://192.168.1.20:8001/");
  EXPECT_EQ(LogLineColor(form.RichEdit1, 0), QColor(0xA0A0A0));
  EXPECT_EQ(opener.Opened(), "http://192.168.1.20:8001/");

  // The credit links open the address and the web host with their schemes.
  form.PanelInfoBtnClick(nullptr);
  QTest::mouseClick(form.LabelCreditEmail, Qt::LeftButton);
  EXPECT_EQ(opener.Opened(), "mailto:" + form.LabelCreditEmail->text().toStdString());
  QTest::mouseClick(form.LabelCreditWeb, Qt::LeftButton);
  EXPECT_EQ(opener.Opened(), "http://" + form.LabelCreditWeb->text().toStdString());
  EXPECT_TRUE(form.PanelInfoOverlay->isVisible());  // a link on the card leaves it open
}

TEST_F(WindowFormTest, LogLinesGoOnTopInTheirColourAndScrollToTheTop) {
  TMainForm& form = ShownForm();
  form.RichEdit1->clear();
  for (int i = 0; i < 200; ++i) form.AddLogLine(QString("line %1").arg(i), QColor(0x50DC78));
  form.RichEdit1->verticalScrollBar()->setValue(form.RichEdit1->verticalScrollBar()->maximum());
  ASSERT_GT(form.RichEdit1->verticalScrollBar()->value(), 0);

  form.AddLogLine("newest", QColor(0xFF4040));
  EXPECT_EQ(form.RichEdit1->verticalScrollBar()->value(), 0);
  EXPECT_EQ(LogLineText(form.RichEdit1, 0), "newest");
  EXPECT_EQ(LogLineColor(form.RichEdit1, 0), QColor(0xFF4040));
  EXPECT_EQ(LogLineText(form.RichEdit1, 1), "line 199");
  EXPECT_EQ(LogLineColor(form.RichEdit1, 1), QColor(0x50DC78));
  EXPECT_EQ(LogLineText(form.RichEdit1, 200), "line 0");
}

addrinfo* Entry(std::vector<std::unique_ptr<sockaddr_in>>& storage, const char* address,
                int family = AF_INET) {
  auto socket_address = std::make_unique<sockaddr_in>();
  socket_address->sin_family = AF_INET;
  inet_pton(AF_INET, address, &socket_address->sin_addr);
  auto* entry = new addrinfo{};
  entry->ai_family = family;
  entry->ai_addr = reinterpret_cast<sockaddr*>(socket_address.get());
  entry->ai_addrlen = sizeof(sockaddr_in);
  storage.push_back(std::move(socket_address));
  return entry;
}

TEST(WindowLocalAddressTest, TheFirstAddressThatIsNotLoopback) {
  struct Case {
    std::vector<const char*> addresses;
    std::string expected;
  };
  const Case cases[] = {
      {{"127.0.0.1", "192.168.1.20"}, "192.168.1.20"},
      {{"127.0.0.1", "127.0.1.1"}, ""},
      {{}, ""},
      {{"10.0.0.5", "192.168.1.20"}, "10.0.0.5"},
      {{"127.255.255.254", "172.16.0.9", "10.1.1.1"}, "172.16.0.9"},
      {{"12.7.0.1"}, "12.7.0.1"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<sockaddr_in>> storage;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const char* address : c.addresses) {
      *tail = Entry(storage, address);
      tail = &(*tail)->ai_next;
    }
    EXPECT_EQ(FirstNonLoopbackIPv4(head), c.expected);
    while (head != nullptr) delete std::exchange(head, head->ai_next);
  }
}

TEST_F(WindowFormTest, TheLocalAddressIsNeverLoopback) {
  TMainForm& form = Form();
  EXPECT_EQ(form.FLocalIP, form.GetLocalIPv4());
  EXPECT_NE(form.FLocalIP.rfind("127.", 0), 0u);
}

}  // namespace
}  // namespace quillet::control::testing
