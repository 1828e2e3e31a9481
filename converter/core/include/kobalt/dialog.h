// The converter's main dialog, without its widgets: the settings handlers,
// the file names, starting, following and ending a conversion, the close
// rules and the QuickTime step.  A view (the Qt dialog, or a stand-in in
// tests) owns the widgets and forwards the user's commands here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kobalt/ids.h"
#include "kobalt/job.h"
#include "kobalt/movie_import.h"
#include "kobalt/names.h"
#include "kobalt/settings.h"
#include "platform/message.h"
#include "platform/registry.h"

namespace kobalt {

class DialogView {
public:
  virtual ~DialogView() = default;
  virtual void enableControl(int id, bool on) = 0;
  virtual void setChecked(int id, bool on) = 0;  // radios and the check box
  virtual bool isChecked(int id) = 0;
  virtual void enableMenuItem(int id, bool on) = 0;
  virtual void checkMenuItem(int id, bool on) = 0;
  virtual bool isMenuItemChecked(int id) = 0;
  virtual std::string editText(int id) = 0;  // paths, native bytes
  virtual void setEditText(int id, const std::string& text) = 0;
  virtual void setStatusText(const std::string& cp932) = 0;
  virtual void setTrackbarRange(int lo, int hi) = 0;
  virtual void setTrackbarPos(int pos) = 0;
  virtual int trackbarPos() = 0;
  virtual void setProgressRange(int lo, int hi) = 0;
  virtual void setProgressPos(int pos) = 0;
  virtual void setFocus(int id) = 0;
  virtual void acceptDrops(bool on) = 0;
  virtual void setIndicators(bool videoLit, bool audioLit) = 0;
  virtual int messageBox(const std::string& text, const std::string& caption, unsigned flags) = 0;
  // Open-file dialog: startDir in, the chosen file's folder out; filterIdx in and out.
  virtual bool openFileDialog(const std::string& title, const std::string& filter,
                              std::string& startDir, int& filterIdx, std::string& chosen) = 0;
  // Save-file dialog (asks itself before replacing an existing file).
  virtual bool saveFileDialog(const std::string& title, const std::string& filter,
                              const std::string& initial, const std::string& startDir,
                              std::string& chosen) = 0;
  // Handles GUI events and posted messages until pred() or the time-out.
  virtual bool pumpUntil(const std::function<bool()>& pred, DWORD timeoutMs) = 0;
  virtual void endDialog() = 0;
  virtual void bringToFront() = 0;
  virtual void showAbout() = 0;
  virtual void launchPlayer(const std::string& output) = 0;
};

// How long a stopped conversion (or a closing dialog) waits for the tracks to
// end before the job is torn down anyway.
inline constexpr DWORD kStopGiveUpMs = 15000;

class ConverterDialog {
public:
  enum Use { kDownload = 0, kStreaming = 1, kMail = 2 };

  ConverterDialog(DialogView& view, vy::Registry& reg, JobFactory& jobs, MovieImporter& importer,
                  std::function<DWORD()> clock = {});
  ~ConverterDialog();

  // The window that receives the pipeline's notices (set before onInit).
  void setWindow(HWND w) { window_ = w; }
  // Dialog initialisation: settings, use, size, quality, sound, status.
  void onInit(const std::string& startDir);
  // Window destruction: saves the settings (with the window's position, when
  // given) as one change of the settings file; a save that fails is shown.
  void onDestroy(const std::optional<RECT>& windowPos = std::nullopt);

  void onCommand(int id);
  void onEditKillFocus(int id);
  void onEditChanged(int id);
  // The trackbar moved (by mouse or keyboard).
  void onQualityTrackbar();
  void onDropFiles(const std::vector<std::string>& files);
  // The close box or item 32774.
  void onClose();
  // Called about twice a second by the view.
  void onTimer();
  LRESULT onMessage(UINT msg, WPARAM wParam, LPARAM lParam);

  // State for the view and tests.
  ConvSettings& settings() { return settings_; }
  const std::string& input() const { return input_; }
  const std::string& output() const { return output_; }
  const std::string& status() const { return status_; }
  bool converting() const { return job_ != nullptr; }
  bool stopping() const { return stopping_; }
  bool indicatorsActive() const { return indicatorsActive_; }
  bool hasVideo() const { return hasVideo_ != 0; }
  bool hasAudio() const { return hasAudio_ != 0; }
  const std::string& jobInput() const { return jobInput_; }
  const std::string& confirmedOutput() const { return confirmedOutput_; }
  bool tempFileFlag() const { return tempFileFlag_; }
  std::string temporaryName(const std::string& source) const;
  int use();
  int progressPos() const { return progressPos_; }
  // The last conversion kept a movie of only the part of its source that
  // could be read.
  bool lastShortened() const { return lastShortened_; }
  void setTempFolder(const std::string& f) { tempFolder_ = f; }

private:
  // controls
  void readControls();
  void writeControls();
  void enableControls(bool on);
  void enableStart(bool on);
  void enableStop(bool on);
  void setProgress(int pos);
  void setStatus(const std::string& s) { status_ = s; }
  void setIndicatorsActive(bool on);
  void markMenuRadio(int first, int last, int id);
  void setRadio(const std::vector<int>& group, int index);
  int checkedRadio(const std::vector<int>& group);

  // settings
  void selectMail();
  void selectStreaming();
  void selectDownload();
  // Streaming and download share everything but the sound mode, the rate and
  // the menu item they check.
  void selectLongUse(int menuId, int audioMode, DWORD bitRate);
  void selectSizeS();
  void selectSizeM();
  void selectSizeL();
  void selectQuality(int q);
  void recogniseUse(int storedEncSize);

  // names
  NameFolders folders() const;
  void keepFolders(const NameFolders& f);
  void browseInput();
  bool browseOutput();
  bool saveDialog(std::string& chosen);
  void deriveOutput();
  void completeInput();
  void completeOutput();
  void applyAddPrefix();
  void applyRemovePrefix();
  bool confirmOverwrite(int kind);
  bool checkInputPresent();
  bool checkInputExists();
  bool checkOutputPresent();
  bool checkNotSameFile();
  void recheckNames();
  void ready();

  // conversion
  void startConversion();
  void importMovie();
  void deleteTempFile();
  void createJob();
  void showProgress(DWORD pos);
  void stopConversion();
  void endConversion();

  DialogView& view_;
  vy::Registry& reg_;
  JobFactory& jobs_;
  MovieImporter& importer_;
  std::function<DWORD()> clock_;
  HWND window_ = nullptr;

  ConvSettings settings_;
  const std::vector<int> useGroup_{IDC_DOWNLOAD, IDC_STREAMING, IDC_MAIL};
  const std::vector<int> sizeGroup_{IDC_SIZE_M, IDC_SIZE_L, IDC_SIZE_S};

  std::string input_, output_, status_;
  bool noSound_ = false;
  std::string startDir_;
  std::string confirmedOutput_;

  std::unique_ptr<ConversionJob> job_;
  std::string jobInput_, jobOutput_;
  bool stopping_ = false;
  bool closing_ = false;
  bool closeEnded_ = false;
  DWORD startTick_ = 0, stopTick_ = 0;
  DWORD lastRemaining_ = 0x7FFFFFFF;
  DWORD highestPos_ = 0;
  int progressPos_ = 0;
  int hasVideo_ = 0, hasAudio_ = 0;
  bool indicatorsActive_ = false;
  bool writerError_ = false;
  bool jobFailed_ = false;
  bool lastShortened_ = false;
  bool convertingFlag_ = false;

  bool tempFileFlag_ = false;
  std::string importedSource_;
  std::string tempFolder_;
};

}  // namespace kobalt
