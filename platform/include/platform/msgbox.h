// Message boxes from any thread.  The GUI layer installs a presenter that
// shows the box on the GUI thread; without one (headless programs, tests) the
// box is printed to standard error and answered with its default button.
#pragma once

#include <functional>
#include <string>

#include "platform/message.h"

constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

namespace vy {

// text and caption are bytes of the system code page (CP932).
using MessageBoxPresenter =
    std::function<int(HWND owner, const std::string& text, const std::string& caption, unsigned flags)>;

// Installs the presenter (null restores printing). Returns the previous one.
MessageBoxPresenter setMessageBoxPresenter(MessageBoxPresenter presenter);

// Shows the box and returns the button; from a thread other than the GUI's the
// presenter decides whether it waits (the Qt one queues without blocking and
// returns IDOK).
int MessageBox(HWND owner, const std::string& text, const std::string& caption, unsigned flags);

// Every box shown while no presenter is set, for tests: "caption: text".
std::string lastPrintedMessageBox();

}  // namespace vy
