#include "player_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <corvane/direct_draw.h>
#include <platform/codepage.h>
#include <platform/msgbox.h>
#include <platform/thread.h>
#include <plyra/movie_info.h>
#include <plyra/output_volume.h>
#include <plyra/phone_profile.h>
#include <plyra/texts.h>
#include <tonmere/wave_device.h>
#include <vidmelt/vdec_thread.h>

#include "brimlet_renderer.h"
#include "mobile_panel.h"
#include "movie_info_dialog.h"

namespace plyra {
namespace {

constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT kServiceNotice = 0x0400 + 1900;  // the command service's sockets

// Menu commands.
constexpr int kCmdOpen = 32778, kCmdOpenProfile = 32793, kCmdProperty = 32779, kCmdStop = 32774, kCmdPlay = 32772,
              kCmdPause = 32773, kCmdViewDefault = 32788, kCmdViewPortrait = 32790, kCmdViewLandscape = 32792,
              kCmdAbout = 57664, kCmdExit = 57665;

// How long the windows stand still before their places are stored.
constexpr int kPositionDelayMs = 500;

RECT rectOf(const QRect& r) { return RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }

QString tr2(const char* english, const char* japanese) {
  return IsEnglish() ? QString::fromUtf8(english) : QString::fromUtf8(japanese);
}

// A menu text of the string table (CP932, '&' marks kept).
QString menuText(const std::string& cp932) { return QString::fromStdString(vy::cp932ToUtf8(cp932)); }

bool folderHasProfiles(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".mpf") return true;
  }
  return false;
}

}  // namespace

PlayerFrame::PlayerFrame(const std::string& title, PlayerSettings settings, const std::string& programFolder,
                         PlayerDialogs* dialogs)
    : settings_(std::move(settings)),
      programFolder_(programFolder),
      owner_([this](UINT m, WPARAM w, LPARAM l) { return handle(m, w, l); }, this),
      mobile_(std::make_unique<CMobilePanel>(this)),
      captions_(std::make_unique<BrimletRenderer>(mobile_.get(), &owner_)),
      display_({}, mobile_->GetDisplayWindow()),
      volume_(std::make_shared<OutputVolume>()),
      engineView_(engine_),
      ownDialogs_(dialogs ? nullptr : std::make_unique<QtPlayerDialogs>()),
      dialogs_(dialogs ? dialogs : ownDialogs_.get()),
      view_(new CPlayerView(engineView_, *mobile_, *captions_, *dialogs_, &owner_)) {
  setWindowTitle(QString::fromStdString(vy::cp932ToUtf8(title)));
  setCentralWidget(view_);
  view_->onState = [this](const std::string& what, const std::string& detail) { state(what, detail); };
  view_->readFolder = settings_.prevReadDir;
  view_->onReadFolder = [this](const std::string& folder) {
    settings_.prevReadDir = folder;
    vy::Registry store;
    WriteReadFolder(store, folder);
  };
  view_->SetLevelHold([this] { return engine_.levelHold(); });

  mobile_->SetCaptionWindow(captions_->window());
  mobile_->onClick = [this] { view_->core().OnPanelClick(); };
  mobile_->installEventFilter(this);
  loadProfile(StartProfilePath(settings_.profileName, programFolder));

  positionTimer_.setSingleShot(true);
  positionTimer_.setInterval(kPositionDelayMs);
  QObject::connect(&positionTimer_, &QTimer::timeout, [this] { savePositions(); });

  buildMenus(title);

  vy::BindPictureSink(&display_, mobile_->GetDisplayWindow());
  engine_.SetOwnerWindow(&owner_);
  engine_.SetDisplayWindow(&display_);
  engine_.SetNoticeDrain([] { QCoreApplication::sendPostedEvents(); });
  // The sound plays through the output volume the view's slider and mute
  // button set.
  engine_.CreateAudioIO(VolumeWaveSystem(tonmere::sdlWaveSystem(), volume_));
  view_->OpenMixer(OutputMixer(volume_), settings_.outVolume);
  view_->Redraw(kRedrawInfo | kRedrawStrip);
  adjustSize();
  setFixedSize(sizeHint());
  sync_ = std::make_unique<vy::Thread>([this] { syncLoop(); });
  sync_->Resume();
}

PlayerFrame::~PlayerFrame() {
  closing_ = true;
  stopSync_ = true;
  sync_->join();
  positionTimer_.stop();
  service_.Stop();
  engine_.Close();
  captions_->Stop();
  vy::BindPictureSink(&display_, nullptr);
  delete takeCentralWidget();  // the view goes before the panel and engine it drives
}

void PlayerFrame::buildMenus(const std::string& title) {
  auto add = [](QMenu* menu, const QString& text, int id, auto fn) {
    QAction* a = menu->addAction(text, fn);
    a->setData(id);
    return a;
  };
  QMenu* file = menuBar()->addMenu(tr2("&File", "ファイル(&F)"));
  QAction* open = add(file, tr2("&Open...", "開く(&O)..."), kCmdOpen, [this] { view_->OnOpen(); });
  QAction* profile = nullptr;
  if (folderHasProfiles(programFolder_)) {
    profile = add(file, tr2("Open &Mobile Profile...", "移動機プロファイルの読み込み(&M)..."), kCmdOpenProfile,
                  [this] { openProfile(); });
    file->addSeparator();
  }
  QAction* property = add(file, tr2("P&roperty...", "プロパティ(&R)..."), kCmdProperty, [this] { showProperty(); });
  file->addSeparator();
  add(file, tr2("E&xit", "終了(&X)"), kCmdExit, [this] { close(); });
  QObject::connect(file, &QMenu::aboutToShow, [this, open, profile, property] {
    const PlayerViewCore& core = view_->core();
    open->setEnabled(core.CanOpen());
    if (profile) profile->setEnabled(core.CanOpen());
    property->setEnabled(core.CanProperty());
  });

  QMenu* play = menuBar()->addMenu(tr2("&Play", "再生(&P)"));
  QAction* stop = add(play, tr2("&Stop", "停止(&S)"), kCmdStop, [this] { view_->core().StopMovie(true); });
  QAction* start = add(play, tr2("&Play", "再生(&P)"), kCmdPlay, [this] { view_->core().PlayMovie(); });
  pauseAction_ = add(play, menuText(LoadString(34)), kCmdPause, [this] { view_->core().PauseMovie(); });
  QObject::connect(play, &QMenu::aboutToShow, [this, stop, start] {
    const PlayerViewCore& core = view_->core();
    stop->setEnabled(core.CanStop());
    start->setEnabled(core.CanPlay());
    pauseAction_->setEnabled(core.CanPause());
    pauseAction_->setText(menuText(view_->pauseMenuText()));
  });

  QMenu* viewMenu = menuBar()->addMenu(tr2("&View", "表示(&V)"));
  struct Mode {
    const char* english;
    const char* japanese;
    int id, mode;
  };
  static const Mode modes[] = {{"&Default", "標準(&D)", kCmdViewDefault, kViewDefault},
                               {"Full (&portrait)", "全画面 縦(&P)", kCmdViewPortrait, kViewFullPortrait},
                               {"Full (&landscape)", "全画面 横(&L)", kCmdViewLandscape, kViewFullLandscape}};
  std::vector<std::pair<QAction*, int>> items;
  for (const Mode& m : modes) {
    QAction* a = add(viewMenu, tr2(m.english, m.japanese), m.id, [this, mode = m.mode] {
      view_->core().SetViewMode(mode);
      view_->update();
    });
    a->setCheckable(true);
    items.emplace_back(a, m.mode);
  }
  QObject::connect(viewMenu, &QMenu::aboutToShow, [this, items] {
    const PlayerViewCore& core = view_->core();
    for (const auto& [a, mode] : items) {
      a->setChecked(core.viewMode() == mode);
      if (mode == kViewFullLandscape) a->setEnabled(core.CanLandscape());
    }
  });

  QMenu* help = menuBar()->addMenu(tr2("&Help", "ヘルプ(&H)"));
  add(help, QString::fromStdString(vy::cp932ToUtf8(AboutCaption(IsEnglish(), title))), kCmdAbout, [this, title] {
    QMessageBox::about(this, QString::fromStdString(vy::cp932ToUtf8(AboutCaption(IsEnglish(), title))),
                       QString::fromStdString(vy::cp932ToUtf8(title) + "\n" + VersionText()));
  });
}

void PlayerFrame::loadProfile(const std::string& path) {
  mobile_->LoadProfile(path);
  const PhoneProfile& p = mobile_->profile();
  captions_->SetTextForm(&p.textForm, p.fontName.c_str());
  if (!p.imageFontFile.empty()) captions_->LoadImageFont(p.imageFontFile.c_str(), p.animate);
  view_->core().SetProfile(p);
  view_->update();
  state("profile", path);
}

void PlayerFrame::openProfile() {
  if (!view_->core().CanOpen()) return;
  const std::string path = dialogs_->OpenProfile(this, programFolder_);
  if (path.empty()) return;
  settings_.profileName = path;
  loadProfile(path);
  vy::Registry store;
  store.setString(kSettingsSection, "ProfileName", path);
}

void PlayerFrame::showProperty() {
  if (!view_->core().CanProperty()) return;
  CMovieInfoDlg dlg(view_->core().fileInfo(), IsEnglish(), this);
  dlg.exec();
}

// The caption clock, every 20 ms while playing and not paused.
void PlayerFrame::syncLoop() {
  while (!stopSync_) {
    vy::Sleep(20);
    if (const auto ms = view_->core().CaptionClock(vy::GetTickCount())) captions_->SetSyncPoint(*ms, false);
  }
}

bool PlayerFrame::StartService() {
  const bool ok = service_.Start("qvzPreview", "System", &owner_, kServiceNotice, [this](const std::string& text) {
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
  positionTimer_.start();
}

void PlayerFrame::recordWindows() {
  const QSize size = frameGeometry().size();
  settings_.posMain = RECT{x(), y(), x() + size.width(), y() + size.height()};
  settings_.posPanel =
      RECT{mobile_->x(), mobile_->y(), mobile_->x() + mobile_->width(), mobile_->y() + mobile_->height()};
  if (instances_) instances_->Update({settings_.posMain, settings_.posPanel});
}

// The windows' places are stored as soon as they stand still, so a player
// that is killed keeps them.
void PlayerFrame::savePositions() {
  if (!instances_) return;  // not placed yet
  recordWindows();
  vy::Registry store;
  if (WriteWindowPositions(store, settings_))
    state("positions", std::to_string(settings_.posMain.left) + " " + std::to_string(settings_.posMain.top) + " " +
                           std::to_string(settings_.posPanel.left) + " " + std::to_string(settings_.posPanel.top));
}

void PlayerFrame::moveEvent(QMoveEvent* e) {
  QMainWindow::moveEvent(e);
  if (instances_) {
    recordWindows();
    positionTimer_.start();
  }
}

bool PlayerFrame::eventFilter(QObject* watched, QEvent* e) {
  if (watched == mobile_.get() && e->type() == QEvent::Move && instances_) {
    recordWindows();
    positionTimer_.start();
  }
  return QMainWindow::eventFilter(watched, e);
}

void PlayerFrame::closeEvent(QCloseEvent* e) {
  view_->core().StopMovie(false);
  positionTimer_.stop();
  recordWindows();
  DWORD volume = 0;
  if (view_->VolumeAtExit(&volume)) settings_.outVolume = volume;
  vy::Registry store;
  WriteExitSettings(store, settings_);
  QMainWindow::closeEvent(e);
}

void PlayerFrame::state(const std::string& what, const std::string& detail) {
  std::printf("state: %s%s%s\n", what.c_str(), detail.empty() ? "" : " ", detail.c_str());
  std::fflush(stdout);
}

bool PlayerFrame::LoadMovie() {
  view_->core().LoadMovie();
  return !view_->core().movieFile().empty();
}

void PlayerFrame::BringToTop() {
  show();
  raise();
  activateWindow();
}

void PlayerFrame::PostPlay() { owner_.post(WM_COMMAND, kCmdPlay, 0); }

void PlayerFrame::Pause(DWORD ms) { vy::Sleep(ms); }

LRESULT PlayerFrame::handle(UINT msg, WPARAM w, LPARAM l) {
  if (closing_) return 0;
  LRESULT r = 0;
  if (engine_.HandleMessage(msg, w, l, &r)) return r;
  PlayerViewCore& core = view_->core();
  switch (msg) {
    case kServiceNotice: service_.OnNotice(w, l); return 0;
    case WM_COMMAND:
      if (w == kCmdPlay) core.PlayMovie();
      return 0;
    case WM_PLAY_WAVEDONE: core.OnWaveOutDonePosted(reinterpret_cast<WAVEHDR*>(l)); return 0;
    case WM_MP4R_DECSTOP: return core.OnReaderEnd();
    case WM_PANEL_LINK: {
      const char* text = reinterpret_cast<const char*>(l);
      core.OnLink(text);
      state("link", text ? text : "");
      return 0;
    }
    case WM_VDEC_DRAWERROR: core.OnDecoderError(reinterpret_cast<const char*>(l)); return 0;
    case WM_VDEC_DRAWN: core.OnDecoderDisplayInfo(); return 0;
    default: return 0;
  }
}

}  // namespace plyra
