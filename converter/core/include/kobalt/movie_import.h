// Import of QuickTime movies: a ".mov" source is turned into a temporary AVI
// file that the media source then reads.  The streams are copied into the AVI
// where it can carry them, else decoded and coded again (Motion JPEG pictures,
// 16-bit PCM sound).
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace kobalt {

// The progress dialog of an import, shown while it runs.
class ImportProgressUi {
public:
  virtual ~ImportProgressUi() = default;
  virtual void show() = 0;                // also disables the main dialog
  virtual void hide() = 0;                // also enables it again
  virtual void setProgress(int pos) = 0;  // 0..256
  // Handles waiting GUI events (so the cancel button works); true when the
  // user asked to cancel.
  virtual bool pumpAndCheckCancel() = 0;
  virtual int messageBox(const std::string& text, const std::string& caption, unsigned flags) = 0;
};

class MovieImporter {
public:
  virtual ~MovieImporter() = default;
  // 1 when the destination was written, 0 otherwise (after its own message,
  // or silently when cancelled).
  virtual int Convert(const std::string& source, const std::string& destination) = 0;
  virtual void Close() {}
};

// The GStreamer exporter.
class QuickTimeImport : public MovieImporter {
public:
  explicit QuickTimeImport(ImportProgressUi* ui);
  int Convert(const std::string& source, const std::string& destination) override;

  enum class Mode { None, Remux, Transcode };
  // How the last Convert wrote the file (for tests).
  Mode lastMode() const { return lastMode_; }

private:
  // 1 done, 0 failed, -1 cancelled.
  int run(const std::string& source, const std::string& destination, bool remux, bool& openFailed);
  ImportProgressUi* ui_;
  Mode lastMode_ = Mode::None;
};

// Starts GStreamer once per process (safe to call again).
void ensureGstInit();

}  // namespace kobalt
