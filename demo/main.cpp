// zelwindow: the desktop WebSocket client window.
#include <QApplication>

#include "zelQtMainThread.h"
#include "zelWindow.h"

// Installs the Qt main thread before the window exists and removes it only after the window's
// scope has closed.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  zel::demo::TzelQtMainThread mainThread;
  zel::SetMainThread(&mainThread);
  int code = 0;
  {
    zel::demo::TfrmWebSocketClient window;
    window.show();
    code = QApplication::exec();
  }
  zel::SetMainThread(nullptr);
  return code;
}
