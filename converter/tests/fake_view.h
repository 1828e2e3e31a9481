// Stand-ins for the dialog's widgets, the conversion job and the importer.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "kobalt/dialog.h"
#include "kobalt/texts.h"
#include "platform/codepage.h"
#include "platform/msgbox.h"

namespace kobalt::test {

struct Box {
  std::string text, caption;
  unsigned flags;
};

class FakeView : public DialogView {
public:
  std::map<int, bool> enabled, checked, menuEnabled, menuChecked;
  std::map<int, std::string> edits;
  std::string statusText;
  int trackLo = 0, trackHi = 0, trackPos = 0;
  int progLo = 0, progHi = 0, progPos = 0;
  int focus = 0;
  bool drops = true;
  bool videoLit = false, audioLit = false;
  std::vector<Box> boxes;
  std::deque<int> answers;              // buttons for the next boxes (default IDOK / IDYES)
  std::deque<std::string> saveAnswers;  // "" = cancel
  std::deque<std::string> openAnswers;
  int saveDialogs = 0, openDialogs = 0;
  bool ended = false;
  int abouts = 0;
  std::vector<std::string> launched;
  std::function<bool(const std::function<bool()>&, DWORD)> pump;
  std::function<void(const Box&)> onBox;

  void enableControl(int id, bool on) override { enabled[id] = on; }
  void setChecked(int id, bool on) override { checked[id] = on; }
  bool isChecked(int id) override { return checked[id]; }
  void enableMenuItem(int id, bool on) override { menuEnabled[id] = on; }
  void checkMenuItem(int id, bool on) override { menuChecked[id] = on; }
  bool isMenuItemChecked(int id) override { return menuChecked[id]; }
  std::string editText(int id) override { return edits[id]; }
  void setEditText(int id, const std::string& t) override { edits[id] = t; }
  void setStatusText(const std::string& s) override { statusText = s; }
  void setTrackbarRange(int lo, int hi) override { trackLo = lo, trackHi = hi; }
  void setTrackbarPos(int p) override { trackPos = p; }
  int trackbarPos() override { return trackPos; }
  void setProgressRange(int lo, int hi) override { progLo = lo, progHi = hi; }
  void setProgressPos(int p) override { progPos = p; }
  void setFocus(int id) override { focus = id; }
  void acceptDrops(bool on) override { drops = on; }
  void setIndicators(bool v, bool a) override { videoLit = v, audioLit = a; }
  int messageBox(const std::string& text, const std::string& caption, unsigned flags) override {
    boxes.push_back({text, caption, flags});
    if (onBox) onBox(boxes.back());
    if (!answers.empty()) {
      int a = answers.front();
      answers.pop_front();
      return a;
    }
    return (flags & 0xF) == MB_YESNO ? IDYES : IDOK;
  }
  bool openFileDialog(const std::string&, const std::string&, std::string& startDir, int& filterIdx,
                      std::string& chosen) override {
    ++openDialogs;
    if (openAnswers.empty()) return false;
    chosen = openAnswers.front();
    openAnswers.pop_front();
    if (chosen.empty()) return false;
    startDir = folderOf(chosen);
    filterIdx = 5;
    return true;
  }
  bool saveFileDialog(const std::string&, const std::string&, const std::string&,
                      const std::string&, std::string& chosen) override {
    ++saveDialogs;
    if (saveAnswers.empty()) return false;
    chosen = saveAnswers.front();
    saveAnswers.pop_front();
    return !chosen.empty();
  }
  bool pumpUntil(const std::function<bool()>& pred, DWORD timeoutMs) override {
    if (pump) return pump(pred, timeoutMs);
    return pred();
  }
  void endDialog() override { ended = true; }
  void bringToFront() override {}
  void showAbout() override { ++abouts; }
  void launchPlayer(const std::string& out) override { launched.push_back(out); }

  // The texts of the boxes shown so far, in UTF-8.
  std::vector<std::string> boxTexts() const {
    std::vector<std::string> out;
    for (const auto& b : boxes) out.push_back(vy::cp932ToUtf8(b.text));
    return out;
  }
  std::string status() const { return vy::cp932ToUtf8(statusText); }
};

class FakeJob : public ConversionJob {
public:
  DWORD duration = 20000;
  bool running = true;
  std::string warning;
  int drains = 0, converted = 0, stops = 0;
  int graphEndAt = 1;  // HandleGraphEvent returns 1 from this call on
  int graphEvents = 0;
  bool written = false;    // the teardown leaves a complete movie
  bool shortened = false;  // the source gave less than it announced
  std::string error;
  std::function<void()> onDestroy;  // the teardown (finish, or else the destructor)
  std::function<void()> onStop;
  ~FakeJob() override { finish(); }
  void finish() override {
    if (onDestroy) std::exchange(onDestroy, nullptr)();
  }
  bool movieWritten() const override { return written; }
  bool sourceShortened() const override { return shortened; }
  std::string endError() const override { return error; }
  DWORD overallDuration() const override { return duration; }
  int DrainVideoOutput() override { return ++drains, 0; }
  void FrameConverted() override { ++converted; }
  int HandleGraphEvent(LPARAM) override { return ++graphEvents >= graphEndAt ? 1 : 0; }
  void StopNow() override {
    ++stops;
    if (onStop) onStop();
  }
  bool graphRunning() const override { return running; }
  std::string setupWarning() const override { return warning; }
};

class FakeJobs : public JobFactory {
public:
  HRESULT result = 0;
  int hasVideo = 1, hasAudio = 1;
  std::vector<JobParams> made;
  FakeJob* last = nullptr;
  std::function<void(FakeJob&, const JobParams&)> setup;
  std::unique_ptr<ConversionJob> create(HWND, const JobParams& p, HRESULT* r, int* v,
                                        int* a) override {
    made.push_back(p);
    *r = result;
    *v = hasVideo;
    *a = hasAudio;
    last = nullptr;
    if (result != 0) return nullptr;
    auto j = std::make_unique<FakeJob>();
    last = j.get();
    if (setup) setup(*j, p);
    return j;
  }
};

class FakeImporter : public MovieImporter {
public:
  int result = 1;
  std::vector<std::pair<std::string, std::string>> calls;
  int Convert(const std::string& src, const std::string& dst) override {
    calls.emplace_back(src, dst);
    if (result) {
      FILE* f = std::fopen(dst.c_str(), "wb");
      if (f) std::fclose(f);
    }
    return result;
  }
};

}  // namespace kobalt::test
