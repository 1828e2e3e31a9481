/*
 * Holds the behaviour of the converter dialog, reaching its controls through a DialogView and
 * running one conversion job at a time. A start checks the names, turns a .mov input into a
 * temporary file first and then creates the job. From there window messages drain coded pictures
 * and report progress, until endConversion finishes the job, shows the result and unlocks the
 * controls. The input name, output name and no-sound flag are mirrored in members between reads
 * and writes of the controls. A set job_ means a conversion exists; stopping_ and closing_ decide
 * how its end is handled.
 */
#include "kobalt/dialog.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "kobalt/shell.h"
#include "kobalt/texts.h"
#include "platform/msgbox.h"
#include "platform/tempfile.h"
#include "platform/thread.h"

namespace fs = std::filesystem;

namespace kobalt {

namespace {

// The cache is keyed by the pointer, not by the characters, so pass string literals or other texts
// that live and stay unchanged as long as the program. The returned reference stays valid when
// more texts are added, because a std::map does not move its entries.
const std::string& T(const char* u8) {
  // Texts are converted once and kept; the set is small and fixed.
  static std::mutex m;
  static std::map<const char*, std::string> cache;
  std::lock_guard<std::mutex> l(m);
  auto it = cache.find(u8);
  if (it == cache.end()) it = cache.emplace(u8, cp(u8)).first;
  return it->second;
}

const char* const kStatusReady = "スタートボタンで変換が開始されます。";
const char* const kStatusNeedInput = "入力ファイル名を入れて下さい。";
const char* const kStatusNeedOutput = "出力ファイル名を入れて下さい。";
const char* const kStatusCheckInput = "入力ファイル名を確認して下さい。";
const char* const kStatusPreparing = "ファイル変換の準備をしています。";
const char* const kStatusConverting = "ファイル変換中...";
const char* const kStatusStopping = "強制終了処理中..";
const char* const kStatusBadInput = "入力ファイルを確認して下さい。";
const char* const kStatusBadOutput = "出力ファイルを確認して下さい。";
const char* const kStatusImporting =
    "QuickTimeファイルの処理をしています。しばらくお待ちください。";
const char* const kImportStopped = "QuickTimeファイルの処理を中断しました。";
const char* const kStatusFailed = "ファイル変換失敗";
const char* const kMsgFailed = "ファイル変換に失敗しました。";
const char* const kMsgNoOutput = "\n出力ファイルが作成されませんでした。";
const char* const kMsgWriteError = "\n出力ファイルの書き込みに失敗しました。";
const char* const kStatusShortened = "ファイル変換終了（入力ファイルの一部のみ）";
const char* const kMsgShortened =
    "入力ファイルを最後まで読み込めませんでした。\n"
    "作成したファイルには、読み込めた部分だけが入っています。";
const char* const kMsgNothingToConvert = "\n変換できるトラックがありません。";
const char* const kMsgSettingsNotSaved = "設定を保存できませんでした。\n";
const char* const kMsgSameFile =
    "入力ファイルと出力ファイルが同じです。ファイル名を確認してください。";

const char* const kTitleInputError = "Quvioコンバータ Lite -- Input File Error --";
const char* const kTitleOutputError = "Quvioコンバータ Lite -- Output File Error --";
const char* const kTitleNotFound = "Quvioコンバータ Lite -- Input File Not Found --";
const char* const kTitleDuplicate = "Quvioコンバータ Lite -- ファイル名の重複 --";

// True for a folder as well, since only the success of stat counts.
bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

ConverterDialog::ConverterDialog(DialogView& view, vy::Registry& reg, JobFactory& jobs,
                                 MovieImporter& importer, std::function<DWORD()> clock)
    : view_(view), reg_(reg), jobs_(jobs), importer_(importer), clock_(std::move(clock)) {
  // The remaining-time estimate and the stop timeout both read clock_, so a caller that supplies
  // its own clock controls both.
  if (!clock_) clock_ = [] { return vy::GetTickCount(); };
}

ConverterDialog::~ConverterDialog() = default;

// ---------------------------------------------------------------- controls

void ConverterDialog::readControls() {
  input_ = view_.editText(IDC_INPUT);
  output_ = view_.editText(IDC_OUTPUT);
  noSound_ = view_.isChecked(IDC_NOSOUND);
}

// Puts the kept values over whatever the controls hold. A method that changes input_ or output_
// therefore calls readControls first, or text typed since the last read would be lost.
void ConverterDialog::writeControls() {
  view_.setEditText(IDC_INPUT, input_);
  view_.setEditText(IDC_OUTPUT, output_);
  view_.setStatusText(status_);
  view_.setChecked(IDC_NOSOUND, noSound_);
}

void ConverterDialog::enableControls(bool on) {
  for (int id : {IDC_INPUT, IDC_BROWSE_INPUT, IDC_OUTPUT, IDC_BROWSE_OUTPUT, IDC_MAIL,
                 IDC_STREAMING, IDC_DOWNLOAD, IDC_SIZE_S, IDC_SIZE_M, IDC_SIZE_L, IDC_QUALITY,
                 IDC_QUALITY_LABEL0, IDC_QUALITY_LABEL1, IDC_QUALITY_LABEL2, IDC_NOSOUND})
    view_.enableControl(id, on);
  view_.acceptDrops(on);
  for (int id :
       {ID_FILE_INPUT, ID_FILE_OUTPUT, ID_USE_DOWNLOAD, ID_USE_STREAMING, ID_USE_MAIL, ID_SIZE_M,
        ID_SIZE_L, ID_SIZE_S, ID_TOOL_PLAYER, ID_NOSOUND, ID_QUALITY0, ID_QUALITY1, ID_QUALITY2})
    view_.enableMenuItem(id, on);
  // The large size is not offered under the mail use, so the general enabling above is taken back
  // for it.
  if (on && view_.isMenuItemChecked(ID_USE_MAIL)) {
    view_.enableMenuItem(ID_SIZE_L, false);
    view_.enableControl(IDC_SIZE_L, false);
  }
  writeControls();
}

void ConverterDialog::enableStart(bool on) {
  view_.enableControl(IDC_START, on);
  view_.enableMenuItem(ID_CONV_START, on);
}

void ConverterDialog::enableStop(bool on) {
  view_.enableControl(IDC_STOP, on);
  view_.enableMenuItem(ID_CONV_STOP, on);
  view_.setFocus(on ? IDC_STOP : IDC_START);
}

void ConverterDialog::setProgress(int pos) {
  progressPos_ = pos;
  view_.setProgressPos(pos);
}

void ConverterDialog::setIndicatorsActive(bool on) {
  indicatorsActive_ = on;
  // Each indicator also needs its track, so this has to be called again when hasVideo_ or
  // hasAudio_ changes. createJob calls it with both at 0 and again with the job's answer.
  view_.setIndicators(on && hasVideo_ != 0, on && hasAudio_ != 0);
}

// Walks the ids from first to last, so a group's ids must be consecutive and first must not be
// above last, or nothing is marked. Callers pass ID_SIZE_M to ID_SIZE_S and ID_USE_DOWNLOAD to
// ID_USE_MAIL; renumbering the ids must keep that order.
void ConverterDialog::markMenuRadio(int first, int last, int id) {
  for (int i = first; i <= last; ++i) view_.checkMenuItem(i, i == id);
}

// An index outside the group clears all its buttons.
void ConverterDialog::setRadio(const std::vector<int>& group, int index) {
  for (std::size_t i = 0; i < group.size(); ++i) {
    const bool want = static_cast<int>(i) == index;
    if (view_.isChecked(group[i]) != want) view_.setChecked(group[i], want);
  }
}

int ConverterDialog::checkedRadio(const std::vector<int>& group) {
  for (std::size_t i = 0; i < group.size(); ++i)
    if (view_.isChecked(group[i])) return static_cast<int>(i);
  return -1;
}

// The checked menu item, not the radio button, is the record of the current use. The result is -1
// while none is marked, as before the first use is chosen.
int ConverterDialog::use() {
  if (view_.isMenuItemChecked(ID_USE_MAIL)) return kMail;
  if (view_.isMenuItemChecked(ID_USE_STREAMING)) return kStreaming;
  if (view_.isMenuItemChecked(ID_USE_DOWNLOAD)) return kDownload;
  return -1;
}

// ---------------------------------------------------------------- settings

void ConverterDialog::selectMail() {
  // Choosing the current use again must not reset the size the user has picked since.
  if (view_.isMenuItemChecked(ID_USE_MAIL)) return;
  settings_.BitRate = kRateMailStreaming;
  settings_.AudioMode = 0;
  settings_.ContentsDuration = kLimitMail;
  if (checkedRadio(sizeGroup_) != kSizeS) {
    setRadio(sizeGroup_, kSizeS);
    markMenuRadio(ID_SIZE_M, ID_SIZE_S, ID_SIZE_S);
    settings_.EncSize = kSizeS;
  }
  // Takes in a name typed in the meantime before the prefix is put on it and the controls are
  // written.
  readControls();
  applyAddPrefix();
  view_.enableControl(IDC_SIZE_L, false);
  view_.enableMenuItem(ID_SIZE_L, false);
  writeControls();
  markMenuRadio(ID_USE_DOWNLOAD, ID_USE_MAIL, ID_USE_MAIL);
}

void ConverterDialog::selectDownload() { selectLongUse(ID_USE_DOWNLOAD, 1, kRateDownload); }

void ConverterDialog::selectStreaming() { selectLongUse(ID_USE_STREAMING, 0, kRateMailStreaming); }

void ConverterDialog::selectLongUse(int menuId, int audioMode, DWORD bitRate) {
  if (view_.isMenuItemChecked(menuId)) return;
  const bool wasMail = view_.isMenuItemChecked(ID_USE_MAIL);
  settings_.AudioMode = audioMode;
  // For the download use this is the full rate although the size goes to S. The job's setup lowers
  // kRateDownload to kRateDownloadS for pictures up to 96 wide.
  settings_.BitRate = bitRate;
  settings_.ContentsDuration = kLimitStreamDownload;
  if (checkedRadio(sizeGroup_) != kSizeS) {
    setRadio(sizeGroup_, kSizeS);
    markMenuRadio(ID_SIZE_M, ID_SIZE_S, ID_SIZE_S);
    settings_.EncSize = kSizeS;
  } else if (wasMail) {
    // Only mail with size S leaves a prefix to take off here: with size M, selectSizeM has already
    // removed it.
    readControls();
    applyRemovePrefix();
  }
  view_.enableControl(IDC_SIZE_L, true);
  view_.enableMenuItem(ID_SIZE_L, true);
  markMenuRadio(ID_USE_DOWNLOAD, ID_USE_MAIL, menuId);
}

void ConverterDialog::selectSizeS() {
  // Read before the menu is marked below, so the prefix is handled only on a real change of size.
  // The other two size methods do the same.
  const bool wasS = view_.isMenuItemChecked(ID_SIZE_S);
  settings_.EncSize = kSizeS;
  if (!wasS && use() == kMail) {
    readControls();
    applyAddPrefix();
  }
  markMenuRadio(ID_SIZE_M, ID_SIZE_S, ID_SIZE_S);
  if (use() == kDownload) settings_.BitRate = kRateDownloadS;
}

void ConverterDialog::selectSizeM() {
  const bool wasS = view_.isMenuItemChecked(ID_SIZE_S);
  settings_.EncSize = kSizeM;
  if (wasS && use() == kMail) {
    readControls();
    applyRemovePrefix();
  }
  markMenuRadio(ID_SIZE_M, ID_SIZE_S, ID_SIZE_M);
  if (use() == kDownload) settings_.BitRate = kRateDownload;
}

void ConverterDialog::selectSizeL() {
  const bool wasS = view_.isMenuItemChecked(ID_SIZE_S);
  settings_.EncSize = kSizeL;
  if (wasS && use() == kMail) {
    readControls();
    applyRemovePrefix();
  }
  markMenuRadio(ID_SIZE_M, ID_SIZE_S, ID_SIZE_L);
  if (use() == kDownload) settings_.BitRate = kRateDownload;
}

void ConverterDialog::selectQuality(int q) {
  markMenuRadio(ID_QUALITY0, ID_QUALITY2, ID_QUALITY0 + q);
  view_.setTrackbarPos(q);
  settings_.Quality = q;
}

void ConverterDialog::onQualityTrackbar() {
  const int pos = view_.trackbarPos();
  // A position outside 0 to 2 has no quality menu item and leaves the setting as it is.
  if (pos < 0 || pos > 2) return;
  settings_.Quality = pos;
  markMenuRadio(ID_QUALITY0, ID_QUALITY2, ID_QUALITY0 + pos);
}

// Works out the use from the stored rate, audio mode and length limit and replays it as a menu
// command, so that menu, buttons and settings agree. For example, kRateMailStreaming with mode 0
// means mail under kLimitMail but streaming under kLimitStreamDownload. Combinations that match
// nothing fall back to download.
void ConverterDialog::recogniseUse(int storedEncSize) {
  const DWORD rate = settings_.BitRate;
  const int mode = settings_.AudioMode;
  const DWORD limit = settings_.ContentsDuration;
  int cmd = ID_USE_DOWNLOAD;
  if (((rate == kRateDownload && mode == 1) ||
       (rate == kRateDownloadS && (mode == 1 || mode == 2))) &&
      limit == kLimitStreamDownload) {
    cmd = ID_USE_DOWNLOAD;
  } else if (rate == kRateMailStreaming) {
    if (mode == 0 && limit == kLimitStreamDownload)
      cmd = ID_USE_STREAMING;
    else if (mode == 0 && limit == kLimitMail)
      cmd = ID_USE_MAIL;
    else if (mode == 3 && limit == kLimitMail)
      cmd = ID_USE_STREAMING;
    else
      settings_.AudioMode = 1;
  } else {
    settings_.AudioMode = 1;
  }
  // Selecting a use can reset the size to S, which is why the stored size is handed in separately
  // and chosen again afterwards.
  onCommand(cmd);
  // The 176x144 size cannot be chosen under the mail use.
  if (storedEncSize == kSizeM)
    onCommand(ID_SIZE_M);
  else if (storedEncSize == kSizeL && cmd != ID_USE_MAIL)
    onCommand(ID_SIZE_L);
  else {
    onCommand(ID_SIZE_S);
    settings_.EncSize = kSizeS;
  }
}

// ---------------------------------------------------------------- life cycle

void ConverterDialog::onInit(const std::string& startDir) {
  settings_.load(reg_);
  const int storedEncSize = settings_.EncSize;
  recogniseUse(storedEncSize);
  view_.setTrackbarRange(0, 2);
  view_.setTrackbarPos(settings_.Quality);
  markMenuRadio(ID_QUALITY0, ID_QUALITY2, ID_QUALITY0 + settings_.Quality);
  noSound_ = settings_.audioDisable != 0;
  view_.setChecked(IDC_NOSOUND, noSound_);
  view_.checkMenuItem(ID_NOSOUND, noSound_);

  status_ = T(kStatusNeedInput);
  writeControls();
  view_.enableMenuItem(ID_TOOL_PLAYER, false);
  enableStart(false);
  view_.enableControl(IDC_STOP, false);
  view_.enableMenuItem(ID_CONV_STOP, false);
  view_.setProgressRange(0, 10);
  setProgress(0);
  job_.reset();

  startDir_ = startDir;
  hasVideo_ = hasAudio_ = 0;
  setIndicatorsActive(true);

  if (tempFolder_.empty()) tempFolder_ = vy::privateTempFolder();
  tempFileFlag_ = false;
  confirmedOutput_.clear();
  importedSource_.clear();
  stopping_ = false;
}

void ConverterDialog::onDestroy(const std::optional<RECT>& windowPos) {
  vy::Registry::Changes c;
  // The window position and the settings go into one set of changes that is applied together, so a
  // single box reports a failure of either.
  if (windowPos) addWindowPos(c, *windowPos);
  settings_.addTo(c);
  if (!reg_.apply(c))
    view_.messageBox(T(kMsgSettingsNotSaved) + pathForText(reg_.path()), appTitle(),
                     MB_OK | MB_ICONWARNING);
}

// A menu command first moves the matching radio button and then falls through to the case of the
// button itself, whose own click has already moved it. The use commands leave early when that use
// is current.
void ConverterDialog::onCommand(int id) {
  switch (id) {
    case IDC_START:
    case ID_CONV_START:
      startConversion();
      break;
    case IDC_STOP:
    case ID_CONV_STOP:
      stopConversion();
      break;
    case IDC_BROWSE_INPUT:
    case ID_FILE_INPUT:
      browseInput();
      break;
    case IDC_BROWSE_OUTPUT:
    case ID_FILE_OUTPUT:
      browseOutput();
      break;
    case ID_FILE_EXIT:
      onClose();
      break;
    case ID_USE_MAIL:
      if (view_.isMenuItemChecked(ID_USE_MAIL)) break;
      setRadio(useGroup_, kMail);
      [[fallthrough]];
    case IDC_MAIL:
      selectMail();
      break;
    case ID_USE_STREAMING:
      if (view_.isMenuItemChecked(ID_USE_STREAMING)) break;
      setRadio(useGroup_, kStreaming);
      [[fallthrough]];
    case IDC_STREAMING:
      selectStreaming();
      break;
    case ID_USE_DOWNLOAD:
      if (view_.isMenuItemChecked(ID_USE_DOWNLOAD)) break;
      setRadio(useGroup_, kDownload);
      [[fallthrough]];
    case IDC_DOWNLOAD:
      selectDownload();
      break;
    case ID_SIZE_S:
      setRadio(sizeGroup_, kSizeS);
      [[fallthrough]];
    case IDC_SIZE_S:
      selectSizeS();
      break;
    case ID_SIZE_M:
      setRadio(sizeGroup_, kSizeM);
      [[fallthrough]];
    case IDC_SIZE_M:
      selectSizeM();
      break;
    case ID_SIZE_L:
      setRadio(sizeGroup_, kSizeL);
      [[fallthrough]];
    case IDC_SIZE_L:
      selectSizeL();
      break;
    case ID_QUALITY0:
    case ID_QUALITY1:
    case ID_QUALITY2:
      selectQuality(id - ID_QUALITY0);
      break;
    case IDC_NOSOUND:
      readControls();
      view_.checkMenuItem(ID_NOSOUND, noSound_);
      settings_.audioDisable = noSound_ ? 1 : 0;
      break;
    case ID_NOSOUND: {
      const bool on = !view_.isMenuItemChecked(ID_NOSOUND);
      view_.checkMenuItem(ID_NOSOUND, on);
      readControls();
      // Set after readControls, which has just loaded the old state of the check box into
      // noSound_; the other way round the toggle would be undone.
      noSound_ = on;
      settings_.audioDisable = on ? 1 : 0;
      writeControls();
      break;
    }
    case ID_TOOL_PLAYER:
      readControls();
      if (!output_.empty()) view_.launchPlayer(output_);
      break;
    case ID_HELP_ABOUT:
      view_.showAbout();
      break;
    default:
      break;
  }
}

void ConverterDialog::onEditKillFocus(int id) {
  // The names stay as they are while a job exists, even if an edit field loses the focus late.
  if (job_) return;
  if (id == IDC_INPUT)
    completeInput();
  else if (id == IDC_OUTPUT)
    completeOutput();
}

void ConverterDialog::onEditChanged(int id) {
  if (job_) return;
  if (id == IDC_INPUT || id == IDC_OUTPUT) recheckNames();
}

// ---------------------------------------------------------------- names

NameFolders ConverterDialog::folders() const {
  return {settings_.ReadFileDir, settings_.WriteFileDir, startDir_};
}

// Takes the read and write folders back after a name function has worked on the copy from
// folders(). The start folder is not taken back.
void ConverterDialog::keepFolders(const NameFolders& f) {
  settings_.ReadFileDir = f.readDir;
  settings_.WriteFileDir = f.writeDir;
}

void ConverterDialog::ready() {
  status_ = T(kStatusReady);
  writeControls();
  enableStart(true);
  view_.enableControl(IDC_STOP, false);
  view_.enableMenuItem(ID_CONV_STOP, false);
  setProgress(0);
}

void ConverterDialog::browseInput() {
  // The first folder that is known is used: the last input folder, then the last output folder,
  // then the start folder.
  std::string start = !settings_.ReadFileDir.empty()    ? settings_.ReadFileDir
                      : !settings_.WriteFileDir.empty() ? settings_.WriteFileDir
                                                        : startDir_;
  readControls();
  const std::string old = input_;
  std::string chosen;
  int filter = settings_.FilterIdx;
  bool ok = view_.openFileDialog(loadString(IDS_INPUT_DIALOG_TITLE), loadString(IDS_INPUT_FILTER),
                                 start, filter, chosen);
  if (ok && !chosen.empty()) {
    input_ = chosen;
    settings_.FilterIdx = filter;
  } else {
    input_ = old;
  }
  // After a cancelled dialog the output name is not derived again, so one the user has set is
  // kept.
  const bool newlyChosen = ok && !chosen.empty();
  writeControls();
  if (input_.empty()) {
    checkInputPresent();
    return;
  }
  if (newlyChosen) {
    // start was passed by reference, so this keeps the folder the dialog left in it.
    settings_.ReadFileDir = start;
    deriveOutput();
  }
  if (!output_.empty()) ready();
}

bool ConverterDialog::saveDialog(std::string& chosen) {
  return view_.saveFileDialog(loadString(IDS_OUTPUT_DIALOG_TITLE), loadString(IDS_OUTPUT_FILTER),
                              output_, settings_.WriteFileDir, chosen) &&
         !chosen.empty();
}

bool ConverterDialog::browseOutput() {
  readControls();
  std::string chosen;
  const bool ok = saveDialog(chosen);
  if (ok) {
    output_ = chosen;
    settings_.WriteFileDir = folderOf(chosen);
  }
  writeControls();
  if (input_.empty()) {
    checkInputPresent();
    return ok;
  }
  if (output_.empty()) {
    checkOutputPresent();
    return ok;
  }
  // Kind 2 asks nothing and records the name as confirmed, so the start will not ask about it
  // again.
  confirmOverwrite(2);
  ready();
  return ok;
}

void ConverterDialog::onDropFiles(const std::vector<std::string>& files) {
  view_.bringToFront();
  if (job_) return;
  if (files.size() == 1) {
    readControls();
    input_ = files[0];
    settings_.ReadFileDir = folderOf(input_);
    deriveOutput();
    ready();
  } else {
    view_.messageBox(T("ドロップファイルは１ファイルのみです。"), T(kTitleInputError),
                     MB_OK | MB_ICONWARNING);
  }
}

void ConverterDialog::deriveOutput() {
  NameFolders f = folders();
  output_ = kobalt::deriveOutput(input_, f);
  keepFolders(f);
  writeControls();
  // The prefix goes on before the overwrite question, so that the question is about the file that
  // will really be written.
  if (use() == kMail && settings_.EncSize == kSizeS) applyAddPrefix();
  confirmOverwrite(0);
}

void ConverterDialog::completeInput() {
  readControls();
  if (input_.empty()) return;
  NameFolders f = folders();
  input_ = kobalt::completeInput(input_, f);
  keepFolders(f);
  writeControls();
}

void ConverterDialog::completeOutput() {
  readControls();
  if (output_.empty()) return;
  NameFolders f = folders();
  output_ = kobalt::completeOutput(output_, input_, f);
  keepFolders(f);
  // Kind 3 only forgets an earlier confirmation, so an existing file under this name is asked
  // about at the start.
  confirmOverwrite(3);
  writeControls();
}

void ConverterDialog::applyAddPrefix() {
  if (output_.empty()) return;
  output_ = addPrefix(output_);
  writeControls();
}

void ConverterDialog::applyRemovePrefix() {
  if (fileNameOf(output_).empty()) return;
  output_ = removePrefix(output_, input_);
  writeControls();
}

// kind tells where the call comes from: 0 a name derived from the input, 1 the start of a
// conversion, 2 the output dialog, 3 a completed typed name. Kinds 0 and 1 ask when the file
// exists; 0 and 2 remember the name as confirmed for the next start. The result is false when the
// user refuses to overwrite and then chooses no other file.
bool ConverterDialog::confirmOverwrite(int kind) {
  if (kind == 1 && !confirmedOutput_.empty() && output_ == confirmedOutput_) {
    // A confirmation counts once. Starting again with the same name asks again, since the first
    // run may have written that file.
    confirmedOutput_.clear();
    return true;
  }
  if ((kind == 0 || kind == 1) && !output_.empty() && fileExists(output_)) {
    const std::string text = pathForText(output_) + T(" は既に存在します。\n上書きしますか？");
    if (view_.messageBox(text, T(kTitleDuplicate), MB_YESNO | MB_ICONWARNING) != IDYES) {
      std::string chosen;
      if (!saveDialog(chosen)) return false;
      output_ = chosen;
      settings_.WriteFileDir = folderOf(chosen);
      writeControls();
    }
  }
  if (kind == 0 || kind == 2)
    confirmedOutput_ = output_;
  else
    confirmedOutput_.clear();
  return true;
}

bool ConverterDialog::checkInputPresent() {
  if (!input_.empty()) return true;
  status_ = T(kStatusNeedInput);
  writeControls();
  enableStart(false);
  return false;
}

bool ConverterDialog::checkInputExists() {
  std::error_code ec;
  // The error_code overloads do not throw for a path that cannot be examined; such a path is
  // reported as missing.
  const bool exists = fs::exists(input_, ec);
  const bool folder = exists && fs::is_directory(input_, ec);
  if (exists && !folder) return true;
  status_ = T(kStatusCheckInput);
  writeControls();
  view_.messageBox(exists ? T("入力ファイルが不正です。ファイル名を確認してください。")
                          : T("入力ファイルが存在しません。ファイル名を確認してください。"),
                   T(kTitleNotFound), MB_OK | MB_ICONWARNING);
  enableStart(true);
  view_.enableControl(IDC_STOP, false);
  view_.enableMenuItem(ID_CONV_STOP, false);
  return false;
}

bool ConverterDialog::checkOutputPresent() {
  if (!output_.empty()) return true;
  status_ = T(kStatusNeedOutput);
  writeControls();
  enableStart(false);
  view_.enableMenuItem(ID_TOOL_PLAYER, false);
  return false;
}

bool ConverterDialog::checkNotSameFile() {
  if (!sameFile(input_, output_)) return true;
  status_ = T(kStatusBadOutput);
  writeControls();
  view_.messageBox(T(kMsgSameFile), T(kTitleOutputError), MB_OK | MB_ICONERROR);
  return false;
}

// Looks only at whether both names are filled in. Whether the files exist or are the same is left
// to startConversion, so typing causes no boxes.
void ConverterDialog::recheckNames() {
  readControls();
  setProgress(0);
  if (!checkInputPresent()) return;
  if (!checkOutputPresent()) return;
  status_ = T(kStatusReady);
  enableStart(true);
  writeControls();
}

// ---------------------------------------------------------------- conversion

void ConverterDialog::startConversion() {
  // convertingFlag_ covers the time inside importer_.Convert and jobs_.create, when job_ is still
  // empty, so a start arriving then is ignored.
  if (job_ || convertingFlag_) return;
  highestPos_ = 0;
  readControls();
  if (!checkInputPresent()) return;
  if (!checkInputExists()) return;
  // An empty output is passed over here and caught by checkOutputPresent below, after the
  // overwrite question has had its chance to change the name.
  if (!output_.empty() && !checkNotSameFile()) return;
  if (!confirmOverwrite(1)) return;
  if (!checkOutputPresent()) return;
  // Fixed for the whole run, so later messages name the file the job was given even if output_ has
  // changed.
  jobOutput_ = output_;
  writeControls();
  if (endsWithNoCase(input_, ".mov")) {
    importMovie();
  } else {
    // Comes before jobInput_ is replaced, because deleteTempFile finds the old temporary file
    // through it.
    deleteTempFile();
    jobInput_ = input_;
    importedSource_.clear();
    createJob();
  }
}

// A window value ending in 0x1234 and the source clip.mov give clip00001234.tmp in the temporary
// folder. The same source gives the same name again, which lets importMovie find an earlier
// import; sources with the same stem in different folders share it too.
std::string ConverterDialog::temporaryName(const std::string& source) const {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(window_) & 0xFFFFFFFFu));
  return joinPath(tempFolder_, stemOf(source) + hex + ".tmp");
}

// Removes the file only if its name ends in .tmp and tempFileFlag_ says that an import made it.
// The flag keeps a .tmp file that the user chose as input from being deleted.
void ConverterDialog::deleteTempFile() {
  if (jobInput_.size() >= 4 && jobInput_.compare(jobInput_.size() - 4, 4, ".tmp") == 0 &&
      tempFileFlag_ && fileExists(jobInput_)) {
    tempFileFlag_ = false;
    std::error_code ec;
    fs::remove(jobInput_, ec);
  }
}

void ConverterDialog::importMovie() {
  enableControls(false);
  enableStart(false);
  const std::string tmp = temporaryName(input_);
  bool reuse = false;
  if (!fileExists(tmp)) {
    deleteTempFile();
  } else {
    // An existing file is used again only if it came from this same input and its import
    // succeeded. The name alone is not enough, as another movie with the same stem would lead to
    // the same file.
    reuse = importedSource_ == input_ && tempFileFlag_;
  }
  importedSource_ = input_;
  if (reuse) {
    jobInput_ = tmp;
    createJob();
    return;
  }
  status_ = T(kStatusImporting);
  writeControls();
  convertingFlag_ = true;
  const int ok = importer_.Convert(input_, tmp);
  convertingFlag_ = false;
  if (ok) {
    jobInput_ = tmp;
    tempFileFlag_ = true;
    importer_.Close();
    createJob();
    return;
  }
  tempFileFlag_ = false;
  // Leads jobInput_ away from the temporary file removed below; with importedSource_ empty, the
  // next start imports afresh.
  jobInput_ = input_;
  importedSource_.clear();
  importer_.Close();
  std::error_code ec;
  fs::remove(tmp, ec);  // a half-written file is of no use
  status_ = T(kImportStopped);
  writeControls();
  view_.messageBox(T(kImportStopped), appTitle(), MB_OK);
  enableControls(true);
  enableStart(true);
  writeControls();
  recheckNames();
}

void ConverterDialog::createJob() {
  hasVideo_ = hasAudio_ = 0;
  writerError_ = false;
  jobFailed_ = false;
  enableControls(false);
  enableStart(false);
  setIndicatorsActive(true);
  setProgress(0);
  status_ = T(kStatusPreparing);
  writeControls();

  JobParams params;
  params.settings = &settings_;
  params.input = jobInput_;
  params.output = jobOutput_;
  params.encLogMode = readEncLogMode(reg_);
  HRESULT result = E_FAIL;
  int hv = 0, ha = 0;
  convertingFlag_ = true;
  job_ = jobs_.create(window_, params, &result, &hv, &ha);
  convertingFlag_ = false;
  hasVideo_ = hv;
  hasAudio_ = ha;

  if (result == 0 && job_) {
    // The job keeps the sound of an input without video even when sound is switched off, so the
    // setting, the menu and the check box are brought into line with it.
    if (hasAudio_ && !hasVideo_) {
      noSound_ = false;
      settings_.audioDisable = 0;
      view_.checkMenuItem(ID_NOSOUND, false);
    }
    setIndicatorsActive(true);
    // The range is the length of the conversion in milliseconds, the same unit as the positions
    // given to showProgress.
    view_.setProgressRange(0, static_cast<int>(job_->overallDuration()));
    setProgress(0);
    startTick_ = clock_();
    // The largest start value lets the first estimate through unchanged.
    lastRemaining_ = 0x7FFFFFFF;
    enableStop(true);
    status_ = T(kStatusConverting);
    writeControls();
    const std::string warning = job_->setupWarning();
    if (!warning.empty()) view_.messageBox(warning, appTitle(), MB_OK | MB_ICONWARNING);
    // job_ is tested again because messages handled while the warning box is open may have ended
    // the job.
    if (job_ && !job_->graphRunning()) {
      // Nothing will report an end: finish now and say so.
      jobFailed_ = true;
      endConversion();
    }
    return;
  }

  job_.reset();
  if (result == E_FAIL) {
    status_ = T(kStatusBadInput);
    writeControls();
    view_.messageBox(T("入力ファイルが処理対象外のフォーマットです。"), T(kTitleInputError),
                     MB_OK | MB_ICONERROR);
  } else if (result == kJobOutputNotCreated) {
    status_ = T(kStatusBadOutput);
    writeControls();
    const std::string text =
        pathForText(jobOutput_) +
        T(" を作成出来ません。\nファイルが使われているか、フォルダーがありません。\n別のファイルに"
          "指定し直しますか？");
    if (view_.messageBox(text, T(kTitleOutputError), MB_YESNO | MB_ICONERROR) == IDYES) {
      std::string chosen;
      if (view_.saveFileDialog(loadString(IDS_OUTPUT_DIALOG_TITLE),
                               T("QVZ File|*.qvz|All Files|*.*||"), jobOutput_,
                               settings_.WriteFileDir, chosen) &&
          !chosen.empty()) {
        output_ = chosen;
        // Chosen just now in the save dialog, so the next start need not ask about overwriting it.
        confirmedOutput_ = chosen;
      }
      writeControls();
    }
    recheckNames();
  }
  enableControls(true);
  enableStart(true);
}

void ConverterDialog::showProgress(DWORD pos) {
  const DWORD elapsed = clock_() - startTick_;
  // No estimate in the first second, when there is too little to reckon from, nor during a stop,
  // whose status text must stay.
  if (elapsed > 1000 && !stopping_ && job_) {
    const DWORD total = job_->overallDuration();
    // Keeps total - pos below from wrapping round, since both are unsigned.
    if (pos > total) pos = total;
    if (pos == 0) {
      status_ = T("ファイル変換中...  残り時間") + "\t" + T("∞ 秒");
    } else {
      // The rest is assumed to run at the average speed so far. With a total of 60000, a position
      // of 15000 and 5000 ms elapsed, 45000 * 5000 / 15000 = 15000 ms remain; s becomes 16 and the
      // text says about 20 seconds. The product is formed in 64 bits because two millisecond
      // counts multiplied can exceed 32.
      std::uint64_t remaining =
          static_cast<std::uint64_t>(total - pos) * elapsed / static_cast<std::uint64_t>(pos);
      // The estimate shown may fall but not rise, even when the conversion slows down.
      if (remaining > lastRemaining_) remaining = lastRemaining_;
      lastRemaining_ = static_cast<DWORD>(remaining);
      // One second is added so that the last moments show 1 and not 0.
      const std::uint64_t s = remaining / 1000 + 1;
      if (s > 30)
        status_ = T("ファイル変換中...  残り時間 30 秒 以上");
      else if (s >= 26)
        status_ = T("ファイル変換中...  残り時間 約 30 秒");
      else if (s >= 21)
        status_ = T("ファイル変換中...  残り時間 約 25 秒");
      else if (s >= 16)
        status_ = T("ファイル変換中...  残り時間 約 20 秒");
      else if (s >= 11)
        status_ = T("ファイル変換中...  残り時間 約 15 秒");
      else {
        char num[16];
        std::snprintf(num, sizeof num, "%d", static_cast<int>(s));
        status_ = T("ファイル変換中...  残り時間 ") + num + T(" 秒");
      }
    }
    writeControls();
  }
  // A position lower than an earlier one leaves the bar where it is; startConversion resets the
  // mark.
  if (pos > highestPos_) highestPos_ = pos;
  setProgress(static_cast<int>(highestPos_));
}

// Only asks for the stop. The job stays until a message reports its end, or until onTimer gives up
// waiting, and endConversion then releases it.
void ConverterDialog::stopConversion() {
  if (!job_) return;
  enableStop(false);
  job_->StopNow();
  stopping_ = true;
  stopTick_ = clock_();
  status_ = T(kStatusStopping);
  writeControls();
}

void ConverterDialog::endConversion() {
  const bool stoppedByUser = stopping_;
  // Read before finish(), which clears the job's running state; the failure text below needs to
  // know whether the graph ever ran.
  const bool graphRan = job_ && job_->graphRunning();
  if (job_) job_->finish();  // the movie is done (or the old file is kept)
  // Known only once finish() has closed the movie, and copied out before the job is released.
  const bool written = job_ && job_->movieWritten();
  const bool shortened = job_ && job_->sourceShortened();
  const std::string error = job_ ? job_->endError() : std::string();
  // Released before the result box opens, so job messages handled while it is open find no job.
  job_.reset();
  enableControls(true);
  enableStart(true);
  enableStop(false);
  if (use() == kMail) view_.enableControl(IDC_SIZE_L, false);

  std::string message;
  unsigned icon = 0;
  lastShortened_ = false;
  // Failure is tested first, so a stopped or shortened conversion that left no movie is still
  // reported as failed. A stop by the user then comes before shortened, as an early end was what
  // the user asked for.
  if (jobFailed_ || writerError_ || !written) {
    status_ = T(kStatusFailed);
    message = T(kMsgFailed);
    if (!graphRan)
      message += T(kMsgNothingToConvert);
    else if (writerError_)
      message += T(kMsgWriteError);
    else if (!error.empty())
      message += "\n" + pathForText(error);
    else
      message += T(kMsgNoOutput);
    icon = MB_ICONERROR;
  } else if (stoppedByUser) {
    status_ = loadString(IDS_STOPPED_STATUS);
    message = loadString(IDS_STOPPED_MESSAGE);
  } else if (shortened) {
    // Kept, but never shown as a plain success.
    lastShortened_ = true;
    status_ = T(kStatusShortened);
    message = T(kMsgShortened);
    if (!error.empty()) message += "\n" + pathForText(error);
    icon = MB_ICONWARNING;
  } else {
    status_ = loadString(IDS_DONE_STATUS);
    message = loadString(IDS_DONE_MESSAGE);
    // The note depends on the name the job really used, so it is left out when the user has taken
    // the prefix off.
    if (use() == kMail && settings_.EncSize == kSizeS && fileNameOf(jobOutput_).rfind("S_", 0) == 0)
      message += loadString(IDS_PREFIX_ADDED);
  }
  writeControls();
  view_.messageBox(message, appTitle(), MB_OK | icon);
  setIndicatorsActive(false);
  setProgress(0);
  status_.clear();
  writeControls();
  stopping_ = false;
  if (!output_.empty()) view_.enableMenuItem(ID_TOOL_PLAYER, true);
  // Brings back the ready status, or asks for a missing name and disables the start.
  recheckNames();
}

void ConverterDialog::onTimer() {
  // Ends a stop that has had no answer for kStopGiveUpMs. While closing, onClose does its own
  // waiting and releases the job itself.
  if (job_ && stopping_ && !closing_ && clock_() - stopTick_ > kStopGiveUpMs) endConversion();
}

void ConverterDialog::onClose() {
  // Ignores a close while a stop is under way, and a second close after the first.
  if (stopping_) return;
  stopping_ = true;
  deleteTempFile();
  if (job_) {
    // From here on onMessage only notes the end in closeEnded_. Otherwise endConversion would
    // release the job while this method is still using it, and would open a result box.
    closing_ = true;
    closeEnded_ = false;
    job_->StopNow();
    // A graph that is not running reports no end, so there is nothing to wait for. The wait has a
    // time limit, after which the job is released anyway.
    if (job_->graphRunning()) view_.pumpUntil([this] { return closeEnded_; }, kStopGiveUpMs);
    job_.reset();
    closing_ = false;
  }
  view_.endDialog();
}

LRESULT ConverterDialog::onMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case KOBALT_WM_VENC_FRAMECODED:
      // This goes on while stopping or closing, because the source waits for each picture to be
      // drained.
      if (job_) job_->DrainVideoOutput();
      return 0;
    case KOBALT_WM_VENC_FRAMELOADED:
      if (job_) job_->FrameConverted();
      return 0;
    case KOBALT_WM_VENC_PARAMERROR: {
      const char* text = reinterpret_cast<const char*>(lParam);
      view_.messageBox(text ? std::string(text) : std::string(), appTitle(),
                       MB_OK | MB_ICONWARNING);
      return 0;
    }
    case WM_GRAPHNOTIFY:
      // A result of 1 means the source has ended; other events leave the job running.
      if (job_ && job_->HandleGraphEvent(lParam) == 1) {
        if (closing_) {
          closeEnded_ = true;
          return 0;
        }
        setProgress(static_cast<int>(job_->overallDuration()));
        endConversion();
      }
      return 0;
    case WM_CONV_PROGRESS:
      if (!closing_) showProgress(static_cast<DWORD>(wParam));
      return 0;
    case WM_CONV_LIMIT:
      if (job_) {
        if (closing_) {
          closeEnded_ = true;
          return 0;
        }
        // The limit counts as a full bar, but after a stop by the user the bar stays where it was.
        if (!stopping_) setProgress(static_cast<int>(job_->overallDuration()));
        endConversion();
      }
      return 0;
    case WM_MP4W_ERROR:
      // The job is not ended here. The flag makes endConversion report a failure whatever the job
      // says about the movie.
      writerError_ = true;
      view_.messageBox(lParam < 10 ? "MP4 Table Over" : "MP4 Write Error", appTitle(), MB_OK);
      return 0;
    default:
      return 0;
  }
}

}  // namespace kobalt
