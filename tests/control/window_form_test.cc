// The window's create event and the window's own handlers: the rounded regions, the version
// label, the usage text and credit line, the overlay, the server link and the log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/activity_log.h"
#include "control/settings_editing.h"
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
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0).toStdString(),
            "QuilletService not found in " + folder);
  EXPECT_EQ(LogLineColor(Ui(form).RichEdit1, 0), QColor(0xFF4040));
}

TEST_F(WindowFormTest, APresentServiceProgramAddsNoLine) {
  const fs::path program = machine_.program_folder() / "QuilletService";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  TMainForm& form = Form();
  EXPECT_FALSE(Ui(form).RichEdit1->toPlainText().contains("not found"));
}

// Lines put into the view before the window is first shown: it opens at the top, newest first.
TEST_F(WindowFormTest, TheWindowOpensWithTheLogViewAtItsTop) {
  {
    std::ofstream log(LogFileIn(machine_.program_folder()), std::ios::binary);
    for (int i = 0; i < 120; ++i) log << "19.12.2025 10:00:00 GET line " << i << "\r\n";
  }
  TMainForm& form = ShownForm();
  QApplication::processEvents();
  ASSERT_GT(Ui(form).RichEdit1->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(Ui(form).RichEdit1->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(LogLineText(Ui(form).RichEdit1, 0).startsWith("QuilletService not found in "));
}

// How much of each pixel a control's face covers, read from a picture in which the face is
// white and what lies beneath it black.
class Coverage {
 public:
  explicit Coverage(QWidget* control) {
    QWidget* parent = control->parentWidget();
    if (auto* panel = qobject_cast<TPanel*>(parent)) {
      panel->SetColor(Qt::black);
    } else if (auto* button = qobject_cast<TButtonPanel*>(parent)) {
      button->SetColor(Qt::black);
    } else {
      QPalette palette = parent->palette();
      palette.setColor(QPalette::Window, Qt::black);
      parent->setPalette(palette);
    }
    if (auto* panel = qobject_cast<TPanel*>(control)) {
      panel->SetColor(Qt::white);
    } else if (auto* button = qobject_cast<TButtonPanel*>(control)) {
      button->SetColor(Qt::white);
    } else {
      QPalette palette = control->palette();
      palette.setColor(QPalette::Base, Qt::white);
      control->setPalette(palette);
    }
    // Only the outline counts: the labels on it are set aside for the picture.
    const QList<QWidget*> children = control->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) child->hide();
    image_ = parent->grab(control->geometry()).toImage();
    for (QWidget* child : children) child->show();
  }
  double At(int x, int y) const { return qGray(image_.pixel(x, y)) / 255.0; }
  int width() const { return image_.width(); }
  int height() const { return image_.height(); }

 private:
  QImage image_;
};

// Each rounded control paints its face in a rounded rectangle whose corner ellipse is r wide
// (radius r / 2), antialiased: the area cut from each corner is that of the quarter circle, and
// the edge blends into what lies beneath. A button (r 8) is thus rounder than an edit box (r 6),
// and the info and close buttons are circles.
TEST_F(WindowFormTest, TheRoundingFollowsTheRadiusSmoothly) {
  TMainForm& form = ShownForm();
  const Controls ui = Ui(form);
  struct Case {
    QWidget* control;
    int r;
  };
  const Case cases[] = {
      {ui.PanelSettings, 14}, {ui.PanelService, 14},      {ui.PanelLogCard, 14},
      {ui.PanelInfoCard, 14}, {ui.EditScanner, 6},        {ui.EditDescription, 6},
      {ui.EditWebPort, 6},    {ui.PanelSelectScanner, 8}, {ui.PanelInstall, 8},
      {ui.PanelUninstall, 8}, {ui.PanelStart, 8},         {ui.PanelStop, 8},
      {ui.PanelInfoBtn, 32},  {ui.PanelInfoClose, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control->objectName().toStdString() + " r=" + std::to_string(c.r));
    // The info card and its close button are drawn only while the overlay is shown, and the
    // overlay hides everything else.
    ui.PanelInfoOverlay->setVisible(c.control == ui.PanelInfoCard ||
                                    c.control == ui.PanelInfoClose);
    const Coverage face(c.control);
    ASSERT_EQ(face.width(), c.control->width());
    const int w = face.width(), h = face.height(), radius = c.r / 2;
    const double expected_cut = radius * radius * (1 - M_PI / 4);
    // Each corner, mirrored onto the top-left one.
    const auto corners = {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}};
    for (auto [right, bottom] : corners) {
      double cut = 0;
      int blended = 0;
      for (int dy = 0; dy < radius; ++dy) {
        for (int dx = 0; dx < radius; ++dx) {
          const double covered = face.At(right ? w - 1 - dx : dx, bottom ? h - 1 - dy : dy);
          cut += 1 - covered;
          blended += covered > 0.1 && covered < 0.9;
        }
      }
      EXPECT_NEAR(cut, expected_cut, 0.5 + 0.05 * radius) << "corner " << right << "," << bottom;
      EXPECT_GE(blended, radius / 2) << "an edge without antialiasing";
      EXPECT_LT(face.At(right ? w - 1 : 0, bottom ? h - 1 : 0), 0.5);
    }
    // The edges are whole from the corner's radius on (a circle has no straight edge), and the
    // middle of the top edge is the face.
    if (c.r < std::min(w, h)) {
      EXPECT_GT(face.At(radius + 1, 0), 0.9);
      EXPECT_GT(face.At(0, h - 2 - radius), 0.9);
    }
    EXPECT_GT(face.At(w / 2, 1), 0.9);
  }
}

// A click on a round button's corner, outside its circle, is no click of the button.
TEST_F(WindowFormTest, ARoundButtonTakesClicksOnlyInsideItsCircle) {
  TMainForm& form = ShownForm();
  const Controls ui = Ui(form);
  QTest::mouseClick(ui.PanelInfoBtn, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_FALSE(ui.PanelInfoOverlay->isVisible());
  QTest::mouseClick(ui.PanelInfoBtn, Qt::LeftButton, {}, QPoint(16, 2));
  EXPECT_TRUE(ui.PanelInfoOverlay->isVisible());
}

// The widgets Qt draws itself are dark like the window: the log's scroll bar, the message box
// and the source dialog, each pictured as it shows.
TEST_F(WindowFormTest, ScrollBarMessageBoxAndSourceDialogAreDark) {
  // The share of a picture's pixels that are light (a default widget's face is).
  auto light_share = [](const QImage& image) {
    int light = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) light += qGray(image.pixel(x, y)) > 0x90;
    }
    return double(light) / (image.width() * image.height());
  };
  TMainForm& form = ShownForm();
  for (int i = 0; i < 100; ++i) form.AddLogLine(QString("line %1").arg(i), QColor(0xA0A0A0));
  QScrollBar* bar = Ui(form).RichEdit1->verticalScrollBar();
  QApplication::processEvents();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_LT(light_share(bar->grab().toImage()), 0.02);

  SetMessageBoxHandlerForTesting(nullptr);  // the real box
  for (const char* what : {"message box", "source dialog"}) {
    SCOPED_TRACE(what);
    QImage picture;
    QTimer::singleShot(0, [&picture] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        picture = modal->grab().toImage();
        modal->close();
      }
    });
    if (std::string(what) == "message box") {
      ShowMessage("Please enter a server description - it is required.");
    } else {
      ShowSelectSourceDialog(&form, {"Quillet Virtual Scanner", "test:0"}, 0);
    }
    ASSERT_FALSE(picture.isNull());
    // The text and the chosen line are light; the faces are not.
    EXPECT_LT(light_share(picture), 0.15);
  }
}

TEST_F(WindowFormTest, TheVersionFollowsTheTitleWhateverItsWidth) {
  struct Case {
    const char* face;
    int pixels;
  };
  for (const Case& c : {Case{"Segoe UI Semibold", 19}, Case{"Consolas", 26}, Case{"Georgia", 12}}) {
    SCOPED_TRACE(c.face);
    TMainForm form;
    Ui(form).Timer1->stop();
    QFont font(c.face);
    font.setPixelSize(c.pixels);
    Ui(form).LabelTitle->setFont(font);  // resizes the title to its text
    form.FormCreate();
    const QFontMetrics metrics(Ui(form).LabelTitle->font());
    EXPECT_EQ(Ui(form).LabelTitle->width(), metrics.horizontalAdvance("QuilletServer - Control"));
    EXPECT_EQ(Ui(form).LabelVersion->x(),
              Ui(form).LabelTitle->x() + Ui(form).LabelTitle->width() + 8);
    EXPECT_EQ(Ui(form).LabelVersion->y() + Ui(form).LabelVersion->height(),
              Ui(form).LabelTitle->y() + Ui(form).LabelTitle->height());
    EXPECT_EQ(Ui(form).LabelVersion->text(), "v4.0");
  }
}

TEST_F(WindowFormTest, UsageTextAndCreditLine) {
  TMainForm& form = Form();
  const QString text = Ui(form).LabelInfoText->text();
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
  TLabel* const line[] = {Ui(form).LabelCreditPrefix, Ui(form).LabelCreditName,
                          Ui(form).LabelCreditSep1,   Ui(form).LabelCreditEmail,
                          Ui(form).LabelCreditSep2,   Ui(form).LabelCreditWeb};
  EXPECT_EQ(Ui(form).LabelCreditPrefix->x(), Ui(form).LabelInfoText->x());
  for (std::size_t i = 0; i < std::size(line); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(line[i]->y(), 504);
    EXPECT_FALSE(line[i]->text().isEmpty());
    EXPECT_EQ(line[i]->width(), QFontMetrics(line[i]->font()).horizontalAdvance(line[i]->text()));
    if (i > 0) {
      EXPECT_EQ(line[i]->x(), line[i - 1]->x() + line[i - 1]->width());
    }
  }
  EXPECT_EQ(Ui(form).LabelCreditPrefix->text(), "Created by ");
  EXPECT_EQ(Ui(form).LabelCreditSep1->text(), "  -  email: ");
  EXPECT_EQ(Ui(form).LabelCreditSep2->text(), "  -  web: ");
  EXPECT_FALSE(Ui(form).LabelCreditWeb->text().contains("://"));
}

TEST_F(WindowFormTest, TheOverlayOpensAndCloses) {
  TMainForm& form = ShownForm();
  EXPECT_FALSE(Ui(form).PanelInfoOverlay->isVisible());

  // Opened by the info button, on top of the cards.
  QTest::mouseClick(Ui(form).LabelInfoBtnText, Qt::LeftButton);
  ASSERT_TRUE(Ui(form).PanelInfoOverlay->isVisible());
  EXPECT_EQ(form.childAt(90 + 10, 70 + 300), Ui(form).PanelInfoCard);
  EXPECT_EQ(form.childAt(30, 400), Ui(form).PanelInfoOverlay);

  // Clicks on the card, its text or its header do nothing.
  QTest::mouseClick(Ui(form).PanelInfoCard, Qt::LeftButton, {}, QPoint(10, 300));
  QTest::mouseClick(Ui(form).LabelInfoText, Qt::LeftButton, {}, QPoint(100, 100));
  QTest::mouseClick(Ui(form).LabelInfoHeader, Qt::LeftButton);
  EXPECT_TRUE(Ui(form).PanelInfoOverlay->isVisible());

  // The black area around the card closes it.
  QTest::mouseClick(Ui(form).PanelInfoOverlay, Qt::LeftButton, {}, QPoint(30, 400));
  EXPECT_FALSE(Ui(form).PanelInfoOverlay->isVisible());

  // So do the close button's label and the close button's panel.
  QTest::mouseClick(Ui(form).PanelInfoBtn, Qt::LeftButton, {}, QPoint(16, 16));
  ASSERT_TRUE(Ui(form).PanelInfoOverlay->isVisible());
  QTest::mouseClick(Ui(form).LabelInfoCloseText, Qt::LeftButton);
  EXPECT_FALSE(Ui(form).PanelInfoOverlay->isVisible());
  form.PanelInfoBtnClick();
  form.PanelInfoCloseClick();
  EXPECT_FALSE(Ui(form).PanelInfoOverlay->isVisible());

  // While it is hidden, the buttons beneath get the clicks again.
  EXPECT_EQ(form.childAt(430 + 16, 26 + 16), Ui(form).LabelInfoBtnText);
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
  Ui(form).LabelServerLink->SetCaption("http://192.168.1.20:8001/");
  Ui(form).LabelServerLink->show();
  QGuiApplication::clipboard()->setText("something else");

  QTest::mouseClick(Ui(form).LabelServerLink, Qt::LeftButton, {}, QPoint(200, 9));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://192.168.1.20:8001/");
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0),
            "Server link copied to clipboard: http://192.168.1.20:8001/");
  EXPECT_EQ(LogLineColor(Ui(form).RichEdit1, 0), QColor(0xA0A0A0));
  EXPECT_EQ(opener.Opened(), "http://192.168.1.20:8001/");

  // The credit links open the address and the web host with their schemes.
  form.PanelInfoBtnClick();
  QTest::mouseClick(Ui(form).LabelCreditEmail, Qt::LeftButton);
  EXPECT_EQ(opener.Opened(), "mailto:" + Ui(form).LabelCreditEmail->text().toStdString());
  QTest::mouseClick(Ui(form).LabelCreditWeb, Qt::LeftButton);
  EXPECT_EQ(opener.Opened(), "http://" + Ui(form).LabelCreditWeb->text().toStdString());
  EXPECT_TRUE(Ui(form).PanelInfoOverlay->isVisible());  // a link on the card leaves it open
}

TEST_F(WindowFormTest, LogLinesGoOnTopInTheirColourAndScrollToTheTop) {
  TMainForm& form = ShownForm();
  Ui(form).RichEdit1->clear();
  for (int i = 0; i < 200; ++i) form.AddLogLine(QString("line %1").arg(i), QColor(0x50DC78));
  Ui(form).RichEdit1->verticalScrollBar()->setValue(
      Ui(form).RichEdit1->verticalScrollBar()->maximum());
  ASSERT_GT(Ui(form).RichEdit1->verticalScrollBar()->value(), 0);

  form.AddLogLine("newest", QColor(0xFF4040));
  EXPECT_EQ(Ui(form).RichEdit1->verticalScrollBar()->value(), 0);
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 0), "newest");
  EXPECT_EQ(LogLineColor(Ui(form).RichEdit1, 0), QColor(0xFF4040));
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 1), "line 199");
  EXPECT_EQ(LogLineColor(Ui(form).RichEdit1, 1), QColor(0x50DC78));
  EXPECT_EQ(LogLineText(Ui(form).RichEdit1, 200), "line 0");
}

TEST_F(WindowFormTest, TheLocalAddressIsNeverLoopback) {
  TMainForm::SetLocalAddressLookupForTesting(nullptr);  // this machine's own
  TMainForm& form = DesignedForm();
  QSignalSpy found(&form, &TMainForm::localIPFound);
  Form();
  ASSERT_TRUE(found.wait(60000));  // the lookup runs off the window's thread
  EXPECT_EQ(form.FLocalIP, form.GetLocalIPv4());
  EXPECT_NE(form.FLocalIP.rfind("127.", 0), 0u);
}

}  // namespace
}  // namespace quillet::control::testing
