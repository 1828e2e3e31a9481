#include "player_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <corvane/direct_draw.h>
#include <platform/codepage.h>
#include <platform/msgbox.h>
#include <platform/thread.h>
#include <plyra/movie_info.h>
#include <plyra/phone_profile.h>
#include <plyra/texts.h>
#include <vidmelt/vdec_thread.h>

#include "brimlet_renderer.h"
#include "mobile_panel.h"

namespace plyra {
namespace {

constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT kServiceNotice = 0x0400 + 1900;  // the command service's sockets
constexpr WPARAM kCmdPlay = 32772;

RECT rectOf(const QRect& r) { return RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }

}  // namespace

PlayerFrame::PlayerFrame(const std::string& title, PlayerSettings settings, const std::string& programFolder)
    : settings_(std::move(settings)),
      status_(new QLabel),
      owner_([this](UINT m, WPARAM w, LPARAM l) { return handle(m, w, l); }, this),
      mobile_(std::make_unique<CMobilePanel>(this)),
      captions_(std::make_unique<BrimletRenderer>(mobile_.get(), &owner_)),
      display_({}, mobile_->GetDisplayWindow()) {
  setWindowTitle(QString::fromStdString(vy::cp932ToUtf8(title)));
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->addWidget(status_);
  setCentralWidget(central);

  mobile_->SetCaptionWindow(captions_->window());
  mobile_->onClick = [this] { onPanelClick(); };
  loadProfile(StartProfilePath(settings_.profileName, programFolder));
  playTimer_.setInterval(100);
  QObject::connect(&playTimer_, &QTimer::timeout, [this] { onPlayTimer(); });

  QMenu* file = menuBar()->addMenu(IsEnglish() ? "&File" : QString::fromUtf8("ファイル(&F)"));
  file->addAction(IsEnglish() ? "&Open..." : QString::fromUtf8("開く(&O)..."), [this] { OpenDialog(); });
  file->addSeparator();
  file->addAction(IsEnglish() ? "E&xit" : QString::fromUtf8("終了(&X)"), [this] { close(); });
  QMenu* play = menuBar()->addMenu(IsEnglish() ? "&Play" : QString::fromUtf8("再生(&P)"));
  play->addAction(IsEnglish() ? "&Play" : QString::fromUtf8("再生(&P)"), [this] { PlayMovie(); });
  play->addAction(IsEnglish() ? "P&ause" : QString::fromUtf8("一時停止(&P)"), [this] { PauseMovie(); });
  play->addAction(IsEnglish() ? "&Stop" : QString::fromUtf8("停止(&S)"), [this] { StopMovie(true); });

  QMenu* help = menuBar()->addMenu(IsEnglish() ? "&Help" : QString::fromUtf8("ヘルプ(&H)"));
  help->addAction(QString::fromStdString(vy::cp932ToUtf8(AboutCaption(IsEnglish(), title))), [this, title] {
    QMessageBox::about(this, QString::fromStdString(vy::cp932ToUtf8(AboutCaption(IsEnglish(), title))),
                       QString::fromStdString(vy::cp932ToUtf8(title) + "\n" + VersionText()));
  });

  vy::BindPictureSink(&display_, mobile_->GetDisplayWindow());
  engine_.SetOwnerWindow(&owner_);
  engine_.SetDisplayWindow(&display_);
  engine_.SetNoticeDrain([] { QCoreApplication::sendPostedEvents(); });
  engine_.CreateAudioIO();
  status_->setText(QString::fromStdString(vy::cp932ToUtf8(IsEnglish() ? "No file name." : Cp("ファイルを選択してください．"))));
  adjustSize();
  setFixedSize(sizeHint());
  sync_ = std::make_unique<vy::Thread>([this] { syncLoop(); });
  sync_->Resume();
}

PlayerFrame::~PlayerFrame() {
  closing_ = true;
  stopSync_ = true;
  sync_->join();
  playTimer_.stop();
  service_.Stop();
  engine_.Close();
  captions_->Stop();
  vy::BindPictureSink(&display_, nullptr);
}

void PlayerFrame::loadProfile(const std::string& path) {
  mobile_->LoadProfile(path);
  const PhoneProfile& p = mobile_->profile();
  captions_->SetTextForm(&p.textForm, p.fontName.c_str());
  if (!p.imageFontFile.empty()) captions_->LoadImageFont(p.imageFontFile.c_str(), p.animate);
  state("profile", path);
}

std::uint32_t PlayerFrame::elapsed() const { return vy::GetTickCount() - playStart_.load() - pausedTotal_.load(); }

// The caption clock, every 20 ms while playing and not paused.
void PlayerFrame::syncLoop() {
  while (!stopSync_) {
    vy::Sleep(20);
    if (playing_ && !paused_) captions_->SetSyncPoint(elapsed(), false);
  }
}

void PlayerFrame::onPlayTimer() {
  captions_->OnPaint();
  const std::string shown = captions_->ShownText();
  if (shown != shown_) {
    shown_ = shown;
    const std::uint32_t ms = std::min<std::uint32_t>(elapsed(), std::uint32_t(std::max(0, engine_.FileInfo().durationMs)));
    state("caption", std::to_string(ms) + " " + shown);
  }
}

void PlayerFrame::onLink(const char* text) {
  link_ = text ? text : "";
  state("link", link_);
}

// A click on the panel while a link is current pauses and shows the link.
void PlayerFrame::onPanelClick() {
  if (link_.empty() || !playing_ || paused_) return;
  PauseMovie();
  mobile_->ShowLinkImage();
  state("link-shown", link_);
}

bool PlayerFrame::StartService() {
  const bool ok = service_.Start("qvzPreview", "System", &owner_, kServiceNotice,
                                 [this](const std::string& text) {
                                   state("command", text);
                                   RunServiceCommand(text, *this);
                                 });
  state(ok ? "service" : "no-service", "qvzPreview");
  return ok;
}

void PlayerFrame::PlaceAtStart(InstanceFiles* instances) {
  instances_ = instances;
  std::vector<RECT> screens;
  if (QScreen* p = QGuiApplication::primaryScreen()) screens.push_back(rectOf(p->availableGeometry()));
  for (QScreen* s : QGuiApplication::screens())
    if (s != QGuiApplication::primaryScreen()) screens.push_back(rectOf(s->availableGeometry()));
  const auto newest = instances ? instances->NewestOther() : std::nullopt;
  const QSize size = frameGeometry().size();
  const WindowPair w = PlaceWindows(size.width(), size.height(), mobile_->width(), mobile_->height(), newest,
                                    settings_.posMain, settings_.posPanel, screens);
  move(w.main.left, w.main.top);
  mobile_->move(w.panel.left, w.panel.top);
  state("placed", std::to_string(w.main.left) + " " + std::to_string(w.main.top));
  recordWindows();
}

void PlayerFrame::recordWindows() {
  const QSize size = frameGeometry().size();
  settings_.posMain = RECT{x(), y(), x() + size.width(), y() + size.height()};
  settings_.posPanel = RECT{mobile_->x(), mobile_->y(), mobile_->x() + mobile_->width(), mobile_->y() + mobile_->height()};
  if (instances_) instances_->Update({settings_.posMain, settings_.posPanel});
}

void PlayerFrame::moveEvent(QMoveEvent* e) {
  QMainWindow::moveEvent(e);
  if (instances_) recordWindows();
}

void PlayerFrame::closeEvent(QCloseEvent* e) {
  StopMovie(false);
  recordWindows();
  vy::Registry store;
  WriteExitSettings(store, settings_);
  QMainWindow::closeEvent(e);
}

void PlayerFrame::state(const std::string& what, const std::string& detail) {
  std::printf("state: %s%s%s\n", what.c_str(), detail.empty() ? "" : " ", detail.c_str());
  std::fflush(stdout);
}

void PlayerFrame::SetMovieFile(const std::string& path) {
  std::error_code ec;
  const auto full = std::filesystem::absolute(path, ec).lexically_normal();
  movie_ = ec ? path : full.string();
  if (movie_.size() > 4095) movie_.clear();
}

void PlayerFrame::refuse(int stringId) {
  state("refused", movie_);
  vy::MessageBox(&owner_, LoadString(stringId), AppTitle(), MB_OK | MB_ICONWARNING);
  movie_.clear();
  status_->setText(QString::fromStdString(vy::cp932ToUtf8(IsEnglish() ? "No file name." : Cp("ファイルを選択してください．"))));
}

bool PlayerFrame::LoadMovie() {
  if (movie_.empty()) return false;
  // Only a regular file is a movie (not a folder, a pipe or a device).
  struct stat st{};
  if (::stat(movie_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    refuse(28);
    return false;
  }
  engine_.SetMoviePath(movie_);
  const int r = engine_.CheckFile();
  if (r < 0) {
    refuse(r == -9 ? 28 : 78);
    return false;
  }
  if (!ReadFileInfo(movie_, &engine_.FileInfo())) {
    refuse(78);
    return false;
  }
  const auto markup = ReadCaptionBox(movie_);
  captions_->SetCUML(markup ? markup->c_str() : nullptr);
  hasCaptions_ = markup.has_value();
  shown_.clear();
  mobile_->HidePicture();
  mobile_->SetPictureSize(engine_.FileInfo().width, engine_.FileInfo().height);
  mobile_->show();
  const StillPicture still = DecodeFirstFrame(movie_);
  mobile_->Layout(hasCaptions_ ? kLayoutCaptions : 0);
  mobile_->SetStill(still.empty() ? nullptr : &still);
  status_->setText(QString::fromStdString(vy::cp932ToUtf8(IsEnglish() ? "Ready for playing." : Cp("ファイル再生できます．"))));
  state("loaded", movie_);
  return true;
}

void PlayerFrame::PlayMovie() {
  if (playing_) return;
  if (endCount_ > 0) {
    StopMovie(true);
    return;
  }
  if (movie_.empty()) return;
  mobile_->Layout(mobile_->layoutFlags());
  engine_.SetMoviePath(movie_);
  if (!engine_.Open()) {
    state("refused", movie_);
    return;
  }
  captions_->Play();
  captions_->SetSyncPoint(0, true);
  playStart_ = vy::GetTickCount();
  pausedTotal_ = 0;
  link_.clear();
  paused_ = false;
  playing_ = true;
  playTimer_.start();
  status_->setText(IsEnglish() ? "Playing." : QString::fromUtf8("ファイル再生中．"));
  state("playing", movie_);
}

void PlayerFrame::PauseMovie() {
  if (!playing_) return;
  if (paused_ && endCount_ > 0) {
    StopMovie(true);
    return;
  }
  if (paused_) {
    playTimer_.start();
    pausedTotal_ = pausedTotal_.load() + (vy::GetTickCount() - pauseStart_);
    paused_ = false;
    mobile_->HideLinkImage();
  } else {
    pauseStart_ = vy::GetTickCount();
    paused_ = true;
    playTimer_.stop();
  }
  engine_.TogglePause();
  captions_->Pause();
  state(paused_ ? "paused" : "resumed");
}

void PlayerFrame::StopMovie(bool beep) {
  if (stopping_) return;
  stopping_ = true;
  endCount_ = 0;
  playTimer_.stop();
  mobile_->HideLinkImage();
  engine_.Stop();
  captions_->Stop();
  const bool was = playing_;
  playing_ = paused_ = false;
  stopping_ = false;
  if (beep) QApplication::beep();
  if (was) {
    status_->setText(IsEnglish() ? "Playing is finished." : QString::fromUtf8("ファイル再生を終了しました．"));
    state("stopped");
  }
}

void PlayerFrame::BringToTop() {
  show();
  raise();
  activateWindow();
}

void PlayerFrame::PostPlay() { owner_.post(WM_COMMAND, kCmdPlay, 0); }

void PlayerFrame::Pause(DWORD ms) { vy::Sleep(ms); }

void PlayerFrame::OpenDialog() {
  if (playing_) return;
  const QString title = IsEnglish() ? "Open Quvio File" : QString::fromUtf8("Quvioファイルを開く");
  const QString path = QFileDialog::getOpenFileName(this, title, QString::fromStdString(settings_.prevReadDir),
                                                    "Quvio Files (*.qvz)");
  if (path.isEmpty()) return;
  SetMovieFile(path.toStdString());
  settings_.prevReadDir = FolderOf(movie_);
  vy::Registry store;
  WriteReadFolder(store, settings_.prevReadDir);
  LoadMovie();
}

LRESULT PlayerFrame::handle(UINT msg, WPARAM w, LPARAM l) {
  if (closing_) return 0;
  LRESULT r = 0;
  if (engine_.HandleMessage(msg, w, l, &r)) return r;
  switch (msg) {
    case kServiceNotice:
      service_.OnNotice(w, l);
      return 0;
    case WM_COMMAND:
      if (w == kCmdPlay) PlayMovie();
      return 0;
    case WM_PLAY_WAVEDONE: {
      int level = 0, scale = 200;
      engine_.OnBlockDone(reinterpret_cast<WAVEHDR*>(l), &level, &scale);
      return 0;
    }
    case WM_MP4R_DECSTOP:
      if (engine_.IsFinished() && !stopping_ && !paused_ && playing_) {
        ++endCount_;
        PauseMovie();
        status_->setText(IsEnglish() ? "Playing is finished." : QString::fromUtf8("ファイルの最後まで再生しました．"));
        state("ended", movie_);
      }
      return 0;
    case WM_PANEL_LINK:
      onLink(reinterpret_cast<const char*>(l));
      return 0;
    case WM_VDEC_DRAWERROR: {
      const std::string text = l ? reinterpret_cast<const char*>(l) : "";  // copied before the stop frees it
      StopMovie(false);
      vy::MessageBox(&owner_, text, AppTitle(), MB_OK);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace plyra
