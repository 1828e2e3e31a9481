// The project document: its life (new, open, save), its movie, and the
// project file: a src line, a document line and the caption markup.
#include "scriblet/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "platform/replace_file.h"
#include "scriblet/caption_output.h"
#include "scriblet/markup.h"
#include "scriblet/movie_import.h"

namespace scriblet {

namespace {

// Keeps one caption project in memory and moves it between the disk, the host and the caption
// list. Opening empties the document and reads the markup, and the movie is imported from inside
// that read when its src value turns up. Saving lets the host settle its edits, puts a copy of the
// movie beside the project where needed, then writes the text. The path_, sourcePath_ and
// copySource_ members carry the state between these steps and change for good only once a step has
// succeeded. Host callbacks are optional and are tested before each call.
constexpr const char* kSection = "VyTelop";
constexpr const char* kBgColor = "Settings\\BgColor";

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The trailing slash stays, so callers can append a name directly: "a/b.x" gives "a/", and a
  // bare "b.x" gives an empty string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares device and inode, so two spellings or links that reach one file count as the same. The
// result is false when either file is missing.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Only prefixes the working directory; ".." parts and links stay as written. If the directory
// can't be read, the path comes back unchanged.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Copies a file whole over `to`; errno of the failure, 0 on success.
int copyFile(const std::string& from, const std::string& to) {
  const int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return errno;
  vy::ReplacingFile out(to);
  // An error code of 0 from the writer becomes EIO, because callers take 0 as success.
  int err = out.ok() ? 0 : (out.error() ? out.error() : EIO);
  char buf[65536];
  while (err == 0) {
    const ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (!out.write(buf, size_t(n))) err = out.error() ? out.error() : EIO;
  }
  ::close(src);
  // The commit runs only when each read and write succeeded.
  if (err == 0 && !out.commit()) err = out.error() ? out.error() : EIO;
  return err;
}

// An empty file is a success with empty text: the failed insertion marks the string stream, not
// the input stream that is tested.
std::string readWhole(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  *ok = bool(in) || in.eof();
  if (!in.is_open()) *ok = false;
  return s.str();
}

// Works in one pass and never rescans its output, so "&amp;gt;" decodes to "&gt;" and not to ">".
// An ampersand that starts none of the four names is copied as it is.
std::string decodeEntities(const std::string& v) {
  static const struct {
    const char* name;
    char c;
  } kEntities[] = {{"&quot;", '"'}, {"&gt;", '>'}, {"&lt;", '<'}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < v.size();) {
    bool done = false;
    if (v[i] == '&')
      for (const auto& e : kEntities)
        if (v.compare(i, std::strlen(e.name), e.name) == 0) {
          out += e.c;
          i += std::strlen(e.name);
          done = true;
          break;
        }
    if (!done) out += v[i++];
  }
  return out;
}

}  // namespace

// A dot counts only after the last slash: "/a.b/movie" with ".att" becomes "/a.b/movie.att", and
// the folder name stays whole.
std::string ReplaceExtension(const std::string& path, const std::string& ext) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return path.substr(0, dot) + ext;
  return path + ext;
}

// A project "/p/a.x" with the movie "/p/sub/m.mp4" stores "sub\m.mp4", so the folder can be moved
// as a whole. A movie elsewhere is stored just as the caller passed it. ResolveProjectSource reads
// the value back.
std::string ProjectSourceValue(const std::string& projectPath, const std::string& moviePath) {
  std::string value = moviePath;
  const std::string folder = folderOf(absolute(projectPath));
  const std::string movie = absolute(moviePath);
  // In or below the project's folder, compared by whole path components.
  if (!folder.empty() && movie.size() > folder.size() && movie.compare(0, folder.size(), folder) == 0) {
    value = movie.substr(folder.size());
    for (char& c : value)
      if (c == '/') c = '\\';
  }
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes a drive or network path first as written, then by its bare name in the project's folder:
// "D:\clips\m.mp4" is tried as "D:/clips/m.mp4", then as "m.mp4" beside the project. If no
// candidate exists the first is returned, so the caller still has a path to keep; each branch adds
// at least one.
std::string ResolveProjectSource(const std::string& projectPath, const std::string& raw) {
  std::string value = decodeEntities(raw);
  const std::string folder = folderOf(projectPath);
  // Both flags must be taken before the backslashes are turned, since the network test looks for
  // two of them.
  const bool unc = value.size() >= 2 && value[0] == '\\' && value[1] == '\\';
  const bool drive = value.size() >= 2 && value[1] == ':';
  for (char& c : value)
    if (c == '\\') c = '/';
  std::vector<std::string> tries;
  if (drive || unc) {
    tries.push_back(value);
    const size_t slash = value.rfind('/');
    const std::string name = slash == std::string::npos ? value.substr(drive ? 2 : 0) : value.substr(slash + 1);
    if (!name.empty()) tries.push_back(folder + name);
  } else if (!value.empty() && value[0] == '/') {
    tries.push_back(value);
  } else {
    tries.push_back(folder + value);
  }
  for (const std::string& t : tries)
    if (exists(t)) return t;
  return tries.front();
}

CSublinoDoc::CSublinoDoc(vy::Registry* profile, DocumentHost host) : profile_(profile), host_(std::move(host)) {
  if (profile_)
    if (auto v = profile_->getDword(kSection, kBgColor)) background_ = Colour(*v & 0xFFFFFF);
  // The callback holds this object's address, so the document must stay at one place in memory
  // while the list can call it.
  captions_.onUpdate = [this](int hint) { tell(hint); };
}

// The value stored is the current background, which may have come from the last project opened.
CSublinoDoc::~CSublinoDoc() {
  if (profile_) profile_->setDword(kSection, kBgColor, DWORD(background_));
}

void CSublinoDoc::tell(int hint, void* record) {
  if (host_.update) host_.update(hint, record);
}

void CSublinoDoc::show(int id) {
  if (host_.message) host_.message(id);
}

// The host answers through the record: setting cancel makes this return false, and the save is
// then dropped.
bool CSublinoDoc::settle() {
  SettleRecord r;
  tell(kHintSettle, &r);
  return !r.cancel;
}

void CSublinoDoc::DeleteContents() {
  captions_.RemoveAll();
  video_.reset();
  audio_.reset();
  length_ = 0;
  copySource_ = false;
  importOk_ = false;
  sourcePath_.clear();
  // The modified flag is cleared last, so nothing the earlier steps do to the caption list can
  // leave it set.
  captions_.SetLength(0);
  captions_.SetModified(false);
}

bool CSublinoDoc::OnNewDocument() {
  DeleteContents();
  path_.clear();
  tell(kHintNewDocument);
  return true;
}

bool CSublinoDoc::OpenSourceMovie(const std::string& path, CProgressSink* progress, bool copyBeside) {
  // The import fills local stores, so a failed one leaves the present movie, sound and length as
  // they were.
  std::unique_ptr<CDecodedVideo> video;
  std::unique_ptr<CDecodedAudio> audio;
  const int code = ImportMovie(path, video, audio, progress);
  importOk_ = code == kImportOk;
  if (code != kImportOk || (!video && !audio)) {
    show(ImportMessage(code, video || audio));
    return false;
  }
  video_ = std::move(video);
  audio_ = std::move(audio);
  // A movie with sound only gets its length from the PCM size: 32000 bytes at 16000 bytes per
  // second make two seconds of frames. The lower bound of 1 avoids a division by zero.
  if (video_) length_ = video_->Length();
  else length_ = int(MulDiv64(audio_->Total(), kFramesPerSecond, std::max(1, audio_->BytesPerSecond())));
  sourcePath_ = path;
  copySource_ = copyBeside;
  // If the copy fails, copySource_ stays set and the next save tries again. A movie that already
  // is the copy is not copied onto itself.
  if (copyBeside && !path_.empty()) {
    const std::string copy = ReplaceExtension(path_, ".att");
    if (sameFile(copy, path) || copyFile(path, copy) == 0) {
      copySource_ = false;
      sourcePath_ = copy;
    }
  }
  captions_.SetLength(length_);
  captions_.Repair();
  tell(kHintMovieImported);
  return true;
}

int CSublinoDoc::GetPicture(int t, std::uint8_t* dst, int w, int h) {
  return video_ ? video_->GetPicture(t, dst, w, h) : -1;
}

// Stills start out zeroed, so they stay black without a video or for a time past the end. A size
// of zero or less leaves both empty.
void CSublinoDoc::MakeStills(CCaptionText& c, int w, int h) {
  c.beginStill.clear();
  c.endStill.clear();
  if (w <= 0 || h <= 0) return;
  const size_t bytes = size_t(RgbRowBytes(w)) * size_t(h);
  c.beginStill.assign(bytes, 0);
  c.endStill.assign(bytes, 0);
  if (!video_) return;
  if (c.begin <= length_ + 1) video_->GetPicture(c.begin, c.beginStill.data(), w, h);
  if (c.end <= length_ + 1) video_->GetPicture(c.end, c.endStill.data(), w, h);
}

int CSublinoDoc::ApplyMetricsToAll(int w, int h, int cellW, int cellH, int cols, int rows) {
  for (int i = 0; i < captions_.Count(); ++i) {
    CCaptionText* c = captions_.GetAt(i);
    c->SetMetrics(cellW, cellH, cols, rows);
    if (c->HasText()) MakeStills(*c, w, h);
  }
  return captions_.Count();
}

std::string CSublinoDoc::ProjectText(const std::string& projectPath) {
  // The movie path is taken from sourcePath_, so a save has to set that member before calling
  // this.
  std::string out = "<src file=\"" + ProjectSourceValue(projectPath, sourcePath_) + "\"/>\n";
  out += std::string("<document mode=\"") + (mode_ == 1 ? "light" : "full") + "\"/>\n";
  out += WriteCaptionDocument(captions_, background_, kWriteDocument, textColour_, {});
  return out;
}

bool CSublinoDoc::OnSaveDocument(const std::string& path) {
  // Saving under another name asks for a copy of the movie beside the new project.
  if (path != path_) copySource_ = true;
  // The writer gives every caption its own colours; the default text
  // colour is automatic again after a save.
  textColour_ = kNoColour;
  // Sent before the text is built, so what the host changes in the document here is still written.
  tell(kHintBeforeSave);
  std::string source = sourcePath_;
  if (copySource_ && !sourcePath_.empty()) {
    const std::string copy = ReplaceExtension(path, ".att");
    if (copy == path || sameFile(copy, path)) {
      // A project named *.att: the movie stays where it is.
    } else if (!sameFile(copy, sourcePath_)) {
      // If the user declines to replace an existing file, source keeps the old path and the
      // project refers to the movie where it is.
      bool doCopy = true;
      if (exists(copy) && host_.ask)
        doCopy = host_.ask("\"" + copy + "\" already exists.\nDo you want to replace it with the movie?");
      if (doCopy) {
        const int err = copyFile(sourcePath_, copy);
        if (err == 0) {
          source = copy;
        } else {
          const std::string why = "The movie could not be copied to \"" + copy + "\": " + std::strerror(err) +
                                  "\nSave the project with the movie where it is?";
          if (!host_.ask || !host_.ask(why)) return false;
        }
      }
    } else {
      source = copy;
    }
  }
  const std::string old = sourcePath_;
  // ProjectText reads this member, so it takes the new path before the write and gets the old one
  // back if the write fails.
  sourcePath_ = source;
  const std::string text = ProjectText(path);
  if (!vy::replaceFileContents(path, text)) {
    sourcePath_ = old;
    if (host_.error) host_.error("The project could not be saved as \"" + path + "\": " + std::strerror(errno));
    return false;
  }
  copySource_ = false;
  path_ = path;
  captions_.SetModified(false);
  return true;
}

bool CSublinoDoc::OnOpenDocument(const std::string& path) {
  DeleteContents();
  bool ok = false;
  const std::string bytes = readWhole(path, &ok);
  if (!ok) {
    show(kMsgInvalidFile);
    return false;
  }
  MarkupLexer lexer = MarkupLexer::FromFile(bytes, kDocumentTags);
  MarkupHead head;
  const std::string projectPath = path;
  const bool read = ReadCaptionDocument(
      lexer, captions_, head,
      [&](const std::string& src) {
        const std::string movie = ResolveProjectSource(projectPath, src);
        if (OpenSourceMovie(movie, nullptr, false)) return;
        // Keeping the path of a movie that could not be imported lets a later save write a src
        // value for it again.
        sourcePath_ = movie;  // the captions are still read
      },
      [this](int id) { show(id); });
  if (!read) {
    DeleteContents();
    return false;
  }
  background_ = head.background == kNoColour ? 0xFFFFFF : head.background;
  // Without a text colour the complement of the background is used: white 0xFFFFFF gives black,
  // and 0x102030 gives 0xEFDFCF.
  textColour_ = head.text == kNoColour ? (background_ ^ 0xFFFFFF) : head.text;
  path_ = path;
  captions_.SetModified(false);
  tell(kHintLoaded);
  return true;
}

// Passes no src handler, so the present movie stays loaded. The colours change only after a
// successful read.
bool CSublinoDoc::ReadMarkup(const std::string& markup) {
  MarkupLexer lexer = MarkupLexer::FromText(markup);
  MarkupHead head;
  captions_.SetLength(length_);
  if (!ReadCaptionDocument(lexer, captions_, head, {}, [this](int id) { show(id); })) return false;
  background_ = head.background == kNoColour ? 0xFFFFFF : head.background;
  textColour_ = head.text == kNoColour ? (background_ ^ 0xFFFFFF) : head.text;
  tell(kHintLoaded);
  return true;
}

bool CSublinoDoc::FileSave() {
  if (!settle()) return false;
  if (path_.empty()) return false;  // the host asks for a name (Save As)
  return OnSaveDocument(path_);
}

bool CSublinoDoc::FileSaveAs(const std::string& path) {
  if (!settle()) return false;
  return OnSaveDocument(path);
}

bool CSublinoDoc::SaveModified() { return settle(); }

std::string CSublinoDoc::OutputMarkup() const {
  return WriteCaptionDocument(captions_, background_, transtags_ ? (kWriteExpand | kWriteLinkLimit) : 0, kNoColour,
                              [this](int id) {
                                if (host_.message) host_.message(id);
                              });
}

int CSublinoDoc::WriteMarkupFile(const std::string& path) { return WriteMarkupText(path, OutputMarkup()); }

int CSublinoDoc::WriteMovieWithCaptions(const std::string& path) {
  if (sourcePath_.empty()) return kOutputFileError;
  // The qualifier is needed: inside the class the bare name would find this member, not the free
  // function.
  return scriblet::WriteMovieWithCaptions(sourcePath_, path, OutputMarkup());
}

std::string CSublinoDoc::PreviewPath() const { return ReplaceExtension(path_, ".tmp"); }

}  // namespace scriblet
