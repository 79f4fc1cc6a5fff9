// Not a test: draws the window in its main states into PNG files for a look by eye.
// Usage: window_shots <folder>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <cstdlib>
#include <string>

#include "common/program_folder.h"
#include "control/main_form.h"
#include "tests/support/temp_root.h"

using quillet::control::TMainForm;

namespace {

void Save(TMainForm& form, const QString& folder, const QString& name) {
  QApplication::processEvents();
  form.grab().save(folder + "/" + name + ".png");
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QApplication::setApplicationName("QuilletControl");
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : "/tmp/panel-shots";
  QDir().mkpath(folder);
  quillet::testing::TempRoot machine;
  quillet::SetProgramFolderForTesting(machine.program_folder());

  {
    TMainForm form;
    form.FormCreate(&form);
    form.show();
    Save(form, folder, "not-installed");
    // Enlarged corners, to judge the rounding.
    const QPixmap whole = form.grab();
    whole.copy(420, 16, 52, 52).scaled(416, 416).save(folder + "/zoom-info-button.png");
    whole.copy(716, 76, 48, 48).scaled(384, 384).save(folder + "/zoom-card-corner.png");
    whole.copy(12, 12, 64, 64).scaled(384, 384).save(folder + "/zoom-logo.png");
  }
  {
    TMainForm form;
    form.FormCreate(&form);
    form.show();
    form.LabelStatusPillText->SetCaption(QString::fromUtf8("●  running"));
    form.LabelStatusPillText->SetFontColor(QColor(0x50, 0xDC, 0x78));
    form.LabelServerLink->SetCaption("http://192.168.1.20:8001/");
    form.LabelServerLink->show();
    form.EditScanner->SetText("Quillet Virtual Scanner");
    form.EditDescription->SetText("Front desk scanner");
    form.EditWebPort->SetText("8001");
    for (int i = 0; i < 30; ++i) {
      form.AddLogLine(QString("19.12.2025 10:%1:00 GET /GETIMAGE 192.168.1.%2")
                          .arg(i, 2, 10, QChar('0'))
                          .arg(30 + i),
                      i % 7 == 0
                          ? QColor(0xFF, 0x40, 0x40)
                          : (i % 3 == 0 ? QColor(0x50, 0xDC, 0x78) : QColor(0xA0, 0xA0, 0xA0)));
    }
    Save(form, folder, "running-log");
    form.PanelInfoBtnClick(&form);
    Save(form, folder, "overlay");
  }
  return 0;
}
