/*
 * Shows a message box through the installed presenter or, when there is none, prints it to stderr
 * and answers with a default button. One mutex guards the presenter and the last printed text.
 */
#include "platform/msgbox.h"

#include <cstdio>
#include <mutex>

#include "platform/codepage.h"

namespace vy {
namespace {

std::mutex& boxMutex() {
  static std::mutex m;
  return m;
}
MessageBoxPresenter& presenterSlot() {
  static MessageBoxPresenter p;
  return p;
}
std::string& lastPrinted() {
  static std::string s;
  return s;
}

int defaultButton(unsigned flags) {
  return (flags & 0xF) == MB_YESNO || (flags & 0xF) == MB_YESNOCANCEL ? IDYES : IDOK;
}

}  // namespace

MessageBoxPresenter setMessageBoxPresenter(MessageBoxPresenter presenter) {
  std::lock_guard<std::mutex> lk(boxMutex());
  // The swap leaves the previous presenter in the parameter, so the caller can restore it later.
  std::swap(presenterSlot(), presenter);
  return presenter;
}

int MessageBox(HWND owner, const std::string& text, const std::string& caption, unsigned flags) {
  MessageBoxPresenter p;
  {
    std::lock_guard<std::mutex> lk(boxMutex());
    // Copied so that it runs unlocked and may itself call MessageBox.
    p = presenterSlot();
    if (!p) {
      lastPrinted() = caption + ": " + text;
      std::string shown = cp932ToUtf8(lastPrinted());
      std::fprintf(stderr, "%s\n", shown.c_str());
      return defaultButton(flags);
    }
  }
  return p(owner, text, caption, flags);
}

std::string lastPrintedMessageBox() {
  std::lock_guard<std::mutex> lk(boxMutex());
  return lastPrinted();
}

}  // namespace vy
