// QuilletControl: the administrator's window for the scan service.
#include <QApplication>

#include "control/main_form.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("QuilletControl");
  quillet::control::TMainForm form;
  form.FormCreate(&form);
  form.show();
  return app.exec();
}
