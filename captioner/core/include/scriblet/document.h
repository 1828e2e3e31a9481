// The caption editor's document: the source movie (its path and decoded
// stores), the movie length, the document colours and the caption list,
// saved and loaded as a project file (.qvl).  The host that shows it (the
// form, or a tool) receives messages, update hints and questions through
// plain callbacks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "scriblet/caption_list.h"
#include "scriblet/caption_model.h"
#include "scriblet/movie_import.h"
#include "scriblet/movie_store.h"

namespace vy {
class Registry;
}

namespace scriblet {

constexpr int kHintNewDocument = 1;
constexpr int kHintBeforeSave = 8;
constexpr int kHintMovieImported = 18;
constexpr int kHintLoaded = 20;
constexpr int kHintSettle = 0x10000;  // record: SettleRecord

// Handed with kHintSettle: a view that cannot settle its edit sets cancel.
struct SettleRecord {
  bool cancel = false;
};

struct DocumentHost {
  std::function<void(int id)> message;                 // a message box by string id
  std::function<void(const std::string& text)> error;  // a message box with its own text
  std::function<void(int hint, void* record)> update;  // tell every view
  // Questions answered yes (true) or no.
  std::function<bool(const std::string& text)> ask;
};

class CSublinoDoc {
public:
  // The profile (section "VyTelop") gives and keeps the background colour;
  // none: default colours, nothing kept.
  explicit CSublinoDoc(vy::Registry* profile = nullptr, DocumentHost host = {});
  ~CSublinoDoc();
  CSublinoDoc(const CSublinoDoc&) = delete;
  CSublinoDoc& operator=(const CSublinoDoc&) = delete;

  // ---- the document's life -------------------------------------------------
  void DeleteContents();
  bool OnNewDocument();
  // Loads a project; false (61210 shown, the document empty) when it is unreadable.
  bool OnOpenDocument(const std::string& path);
  // Saves under `path` (copying the movie beside a project saved under a new
  // name); the previous file stays intact when anything fails.
  bool OnSaveDocument(const std::string& path);
  // File Save and Save As: a view may cancel by not settling its edit.
  bool FileSave();
  bool FileSaveAs(const std::string& path);
  bool SaveModified();
  // Reads a caption markup document (a .cuml) into the caption list; false
  // (61210 shown) when it ends before its closing body tag.
  bool ReadMarkup(const std::string& markup);
  const std::string& PathName() const { return path_; }

  // ---- the movie ------------------------------------------------------------
  bool OpenSourceMovie(const std::string& path, CProgressSink* progress, bool copyBeside);
  int GetPicture(int t, std::uint8_t* dst, int w, int h);
  // Makes the caption's two stills (bottom-up 24-bit pictures of w x h) from
  // the pictures at its begin and end.
  void MakeStills(CCaptionText& c, int w, int h);
  // Lays out every caption again and remakes the stills of those with text;
  // the number of captions.
  int ApplyMetricsToAll(int w, int h, int cellW, int cellH, int cols, int rows);
  CDecodedVideo* Video() const { return video_.get(); }
  CDecodedAudio* Audio() const { return audio_.get(); }
  const std::string& SourcePath() const { return sourcePath_; }
  bool ImportOk() const { return importOk_; }
  bool CopySource() const { return copySource_; }
  int Length() const { return length_; }

  // ---- output -----------------------------------------------------------------
  // The markup both outputs write (empty: no caption to write).
  std::string OutputMarkup() const;
  int WriteMarkupFile(const std::string& path);
  int WriteMovieWithCaptions(const std::string& path);
  // Where the preview movie is written: the project's path with ".tmp".
  std::string PreviewPath() const;
  // The project text as Save writes it for `projectPath` (no copy made).
  std::string ProjectText(const std::string& projectPath);

  CaptionList& Captions() { return captions_; }
  int Mode() const { return mode_; }
  Colour Background() const { return background_; }
  void SetBackground(Colour c) { background_ = c; }
  Colour TextColour() const { return textColour_; }
  void SetTextColour(Colour c) { textColour_ = c; }
  bool Transtags() const { return transtags_; }
  void SetTranstags(bool on) { transtags_ = on; }

private:
  void tell(int hint, void* record = nullptr);
  void show(int id);
  bool settle();

  vy::Registry* profile_;
  DocumentHost host_;
  std::string path_;
  bool importOk_ = false;
  int mode_ = 1;
  std::string sourcePath_;
  bool copySource_ = false;
  std::unique_ptr<CDecodedVideo> video_;
  std::unique_ptr<CDecodedAudio> audio_;
  int length_ = 0;
  CaptionList captions_;
  Colour background_ = 0;
  Colour textColour_ = kNoColour;
  bool transtags_ = true;
};

// Path helpers of the project file (exposed for tests).
// The `src` value written for a movie: relative with '\' when the movie
// lies in or below the project's folder, else the path as it is; '&', '"'
// and '>' as entities.
std::string ProjectSourceValue(const std::string& projectPath, const std::string& moviePath);
// The movie path a `src` value names, tried in the order a Windows-written
// project needs; the first that exists (else the first candidate).
std::string ResolveProjectSource(const std::string& projectPath, const std::string& value);
// The path with its extension (a '.' after the last '/') replaced or added.
std::string ReplaceExtension(const std::string& path, const std::string& ext);

}  // namespace scriblet
