// What Qt tests share: the one application of the test program, and running
// its event loop until something holds.
#pragma once

#include <QApplication>
#include <QElapsedTimer>

#include <functional>

namespace vy::qttest {

// The program's application, made on first use (offscreen unless the
// environment names a platform); an application the test made itself is
// taken as it is.
inline QApplication& App(const char* name = "vy_qt_test") {
  if (auto* a = qobject_cast<QApplication*>(QCoreApplication::instance())) return *a;
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(name), nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return *new QApplication(argc, argv);
}

// Runs the event loop until pred() holds; false when it still does not after
// `guardMs` (a hang).
inline bool ProcessUntil(const std::function<bool()>& pred, int guardMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > guardMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// A few rounds of the event loop, for what posted events leave behind.
inline void Pump(int rounds = 3) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace vy::qttest
