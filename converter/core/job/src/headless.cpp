/*
 * Runs one conversion through the real dialog logic, with a view that keeps control states in maps
 * instead of showing a window. The options are turned into the menu commands and edit-field
 * changes a user would cause, followed by the start command. The job's messages reach the dialog
 * through the message window's handler, so the loop that pumps them also carries the conversion
 * forward. The result is read from the recorded boxes and the output field before the dialog is
 * closed.
 */
#include "kobalt/headless.h"

#include <cstdio>
#include <functional>
#include <map>

#include "kobalt/convert_job.h"
#include "kobalt/dialog.h"
#include "kobalt/texts.h"
#include "platform/codepage.h"
#include "platform/message.h"
#include "platform/msgbox.h"
#include "platform/tempfile.h"
#include "platform/thread.h"

namespace kobalt {

namespace {

// The dialog reads part of its own state back from here, such as the chosen use from the menu
// check marks, so the setters have to store what they are given. An id that was never set reads as
// false or empty, because operator[] creates the entry.
class HeadlessView : public DialogView {
public:
  explicit HeadlessView(vy::MessageWindow& w) : window_(w) {}
  std::map<int, bool> enabled, checked, menuEnabled, menuChecked;
  std::map<int, std::string> edits;
  std::vector<std::string> boxes;
  int track = 1;
  bool ended = false;

  void enableControl(int id, bool on) override { enabled[id] = on; }
  void setChecked(int id, bool on) override { checked[id] = on; }
  bool isChecked(int id) override { return checked[id]; }
  void enableMenuItem(int id, bool on) override { menuEnabled[id] = on; }
  void checkMenuItem(int id, bool on) override { menuChecked[id] = on; }
  bool isMenuItemChecked(int id) override { return menuChecked[id]; }
  std::string editText(int id) override { return edits[id]; }
  void setEditText(int id, const std::string& t) override { edits[id] = t; }
  void setStatusText(const std::string&) override {}
  void setTrackbarRange(int, int) override {}
  void setTrackbarPos(int p) override { track = p; }
  int trackbarPos() override { return track; }
  void setProgressRange(int, int) override {}
  void setProgressPos(int) override {}
  void setFocus(int) override {}
  void acceptDrops(bool) override {}
  void setIndicators(bool, bool) override {}
  // Texts arrive in code page 932 and are kept as UTF-8. The low four bits of flags hold the
  // button set, so the icon bits are masked off before the comparison. The yes also answers the
  // offer to choose another output name; saveFileDialog then returns false and the name stays.
  int messageBox(const std::string& text, const std::string&, unsigned flags) override {
    boxes.push_back(vy::cp932ToUtf8(text));
    return (flags & 0xF) == MB_YESNO ? IDYES : IDOK;  // overwrite: yes
  }
  bool openFileDialog(const std::string&, const std::string&, std::string&, int&,
                      std::string&) override {
    return false;
  }
  bool saveFileDialog(const std::string&, const std::string&, const std::string&,
                      const std::string&, std::string&) override {
    return false;
  }
  bool pumpUntil(const std::function<bool()>& pred, DWORD timeoutMs) override {
    return window_.pumpUntil(pred, timeoutMs);
  }
  void endDialog() override { ended = true; }
  void bringToFront() override {}
  void showAbout() override {}
  void launchPlayer(const std::string&) override {}

private:
  vy::MessageWindow& window_;
};

}  // namespace

HeadlessResult runHeadless(const HeadlessOptions& o) {
  HeadlessResult res;
  // Stays empty when the caller names a registry file, so the removal at the end only concerns a
  // folder made here.
  std::string regDir;
  std::string regPath = o.registryPath;
  if (regPath.empty()) {
    regDir = vy::makeTempFolder("kobalt-headless-");
    if (regDir.empty()) {
      res.message = "no temporary folder can be made in " + vy::tempRoot();
      res.messages.push_back(res.message);
      return res;
    }
    regPath = regDir + "/settings.ini";
  }
  {
    // These objects have a block of their own so that they are destroyed before the folder holding
    // the settings file is removed.
    vy::Registry reg(regPath);
    auto jobs = makeConversionJobFactory(o.makeSource);
    ensureGstInit();
    QuickTimeImport importer(nullptr);
    vy::MessageWindow window;
    HeadlessView view(window);
    // Declared after the view, registry, factory and importer it works with, so it is destroyed
    // before them.
    ConverterDialog dlg(view, reg, *jobs, importer);
    window.setHandler([&dlg](UINT m, WPARAM w, LPARAM l) { return dlg.onMessage(m, w, l); });
    dlg.setWindow(&window);
    dlg.onInit(".");
    dlg.onCommand(o.use == HeadlessOptions::kMail        ? ID_USE_MAIL
                  : o.use == HeadlessOptions::kStreaming ? ID_USE_STREAMING
                                                         : ID_USE_DOWNLOAD);
    dlg.onCommand(o.size == 'S' ? ID_SIZE_S : o.size == 'L' ? ID_SIZE_L : ID_SIZE_M);
    dlg.onCommand(ID_QUALITY0 + (o.quality < 0 ? 0 : o.quality > 2 ? 2 : o.quality));
    // ID_NOSOUND toggles, so it is sent only when the loaded setting differs from the wanted one.
    if (o.noSound != dlg.settings().audioDisable) dlg.onCommand(ID_NOSOUND);
    view.edits[IDC_INPUT] = o.input;
    // The input is completed before the output, because completing the output name also uses the
    // input name.
    dlg.onEditKillFocus(IDC_INPUT);
    view.edits[IDC_OUTPUT] = o.output;
    dlg.onEditKillFocus(IDC_OUTPUT);
    dlg.onCommand(IDC_START);
    // Messages until the conversion has ended (bounded: a stuck pipeline is
    // stopped, and the stop itself gives up in time).
    const DWORD start = vy::GetTickCount();
    bool stopped = false;
    while (dlg.converting()) {
      // Returns after 500 ms at the latest, so that onTimer gets its turn and can end a stop that
      // takes too long.
      window.pumpUntil([&dlg] { return !dlg.converting(); }, 500);
      dlg.onTimer();
      // Without a requested stop the limit is 10 * 60 * 1000 = 600000 ms, ten minutes.
      const DWORD limit = o.stopAfterMs > 0 ? static_cast<DWORD>(o.stopAfterMs) : 10u * 60u * 1000u;
      if (!stopped && vy::GetTickCount() - start > limit) {
        dlg.onCommand(IDC_STOP);
        stopped = true;
      }
    }
    window.pump();
    res.messages = view.boxes;
    res.message = view.boxes.empty() ? std::string() : view.boxes.back();
    res.output = view.edits[IDC_OUTPUT];
    // Only the start of the last box is compared, since the done message may be followed by the
    // note about the added prefix. A run that was meant to finish but hit the time limit does not
    // count as ok.
    const std::string done =
        vy::cp932ToUtf8(loadString(o.stopAfterMs > 0 ? IDS_STOPPED_MESSAGE : IDS_DONE_MESSAGE));
    res.ok = res.message.rfind(done, 0) == 0 && (o.stopAfterMs > 0 || !stopped);
    res.shortened = dlg.lastShortened();
    dlg.onClose();
  }
  if (!regDir.empty()) vy::removeTree(regDir);
  return res;
}

}  // namespace kobalt
