/*
 * Ties the editor together: menu items arrive in Command, service requests arrive as notices on
 * owner_, and both lead to methods that act on the document. The document reports back through the
 * callbacks in DocumentHost, and its hints reach onUpdate, which refreshes the form first and then
 * the menu items and the title that depend on it. Dialogs and message boxes go through services_,
 * which is either the frame's own AppServices or one given by the caller. Commands and these
 * dialogs hold a TelopService::Busy while they run, because their nested event loops could
 * otherwise let a service request in halfway through. A project is replaced only after
 * SaveModified has agreed.
 */
#include "main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <platform/codepage.h>
#include <platform/msgbox.h>
#include <platform/thread.h>

#include "form_view.h"
#include "scriblet/caption_edit.h"
#include "scriblet/draw_caption.h"
#include "scriblet/form_texts.h"
#include "scriblet/markup.h"

namespace scriblet {

namespace {

// Start is given this number and the handler in StartService compares against it, so both must use
// the same constant.
constexpr UINT kServiceNotice = 0x400 + 944;

QString ui(Ui id, bool english) { return QString::fromStdString(UiText(id, english)); }
// The message box takes its text in code page 932, so the UTF-8 title is converted to match.
std::string title(bool english) { return vy::utf8ToCp932(UiText(Ui::Title, english)); }
QString fromPath(const std::string& p) { return QString::fromStdString(p); }

}  // namespace

// ---- services ------------------------------------------------------------------------------------

AppServices::AppServices(bool english, TelopService* service) : english_(english), service_(service) {}

int AppServices::Message(int id, unsigned style) { return MessageText(MessageString(id, english_), style); }

int AppServices::MessageText(const std::string& text, unsigned style) {
  // The guard lasts until the function returns, which covers the whole time the box is open.
  TelopService::Busy busy(service_);
  return vy::MessageBox(owner_, text, title(english_), style);
}

std::string AppServices::OpenMovieName(const std::string& initial) {
  TelopService::Busy busy(service_);
  const QString name = QFileDialog::getOpenFileName(
      parent_, QString::fromStdString(vy::cp932ToUtf8(MessageString(kMsgImportTitle, english_))), fromPath(initial),
      ui(Ui::MovieFilter, english_));
  // A cancelled dialog gives a null QString, which becomes an empty string; callers take that as
  // "no file chosen".
  return name.toStdString();
}

std::string AppServices::OutputName(bool withMovie) {
  TelopService::Busy busy(service_);
  QFileDialog d(parent_, QString::fromStdString(vy::cp932ToUtf8(MessageString(kMsgOutputTitle, english_))));
  d.setAcceptMode(QFileDialog::AcceptSave);
  QStringList filters;
  // The movie filter comes first, so it is the one preselected when a movie can be written;
  // without a movie only markup is offered.
  if (withMovie) filters << ui(Ui::OutputFilter, english_);
  filters << ui(Ui::MarkupFilter, english_);
  d.setNameFilters(filters);
  d.setDefaultSuffix(withMovie ? "qvz" : "cuml");
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
  return d.selectedFiles().front().toStdString();
}

std::string AppServices::ProjectName(bool save, const std::string& current) {
  TelopService::Busy busy(service_);
  const QString filter = ui(Ui::FileType, english_);
  QString name = save ? QFileDialog::getSaveFileName(parent_, QString(), fromPath(current), filter)
                      : QFileDialog::getOpenFileName(parent_, QString(), fromPath(current), filter);
  // Only a name for saving is completed: "a" becomes "a.qvl", while "a.txt" keeps its own suffix.
  // A cancelled dialog must stay empty, so the empty name is tested first.
  if (save && !name.isEmpty() && QFileInfo(name).suffix().isEmpty()) name += ".qvl";
  return name.toStdString();
}

// The colour is both the starting value and the result; on cancel it is left unchanged.
bool AppServices::ChooseColour(Colour& colour) {
  TelopService::Busy busy(service_);
  const QColor c = QColorDialog::getColor(ToQColor(colour), parent_);
  if (!c.isValid()) return false;
  // Red goes in the lowest byte, then green, then blue: red 255, green 128, blue 0 gives 0x0080FF.
  colour = Colour(c.red() | (c.green() << 8) | (c.blue() << 16));
  return true;
}

// The frame's constructor connects this to CMainFrame::FileSave, so a save requested by the form
// also falls back to Save As for an untitled project.
void AppServices::FileSave() {
  if (fileSave_) fileSave_();
}

unsigned AppServices::Tick() { return vy::GetTickCount(); }

std::string AppServices::ProgramFolder() {
  std::error_code ec;
  // The link names the running program itself, so the folder does not depend on the working
  // directory or on how the program was started.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// The program runs on its own and may outlive the editor. True means that it was started, not that
// it succeeded. An argument with spaces stays one argument.
bool AppServices::Launch(const std::string& program, const std::vector<std::string>& args) {
  QStringList list;
  for (const std::string& a : args) list << QString::fromStdString(a);
  // An argument list, never a shell.
  return QProcess::startDetached(QString::fromStdString(program), list);
}

// ---- settings dialog -----------------------------------------------------------------------------

SettingsDialog::SettingsDialog(bool english, bool transtags, int timeScale, bool exSetting, QWidget* parent)
    : QDialog(parent) {
  // Object names in this dialog are control numbers written as text; lookups by number depend on
  // them, so they must stay unique within the dialog.
  setObjectName("150");
  setWindowTitle(ui(Ui::SettingsTitle, english));
  auto* layout = new QVBoxLayout(this);
  auto* time = new QGroupBox(ui(Ui::TimeScaleGroup, english), this);
  auto* tl = new QVBoxLayout(time);
  // Both radio buttons have the group box as parent, which makes Qt treat them as exclusive:
  // checking one clears the other.
  frames_ = new QRadioButton(ui(Ui::Frames, english), time);
  frames_->setObjectName("1060");
  hundredths_ = new QRadioButton(ui(Ui::Hundredths, english), time);
  hundredths_->setObjectName("1061");
  tl->addWidget(frames_);
  tl->addWidget(hundredths_);
  (timeScale ? hundredths_ : frames_)->setChecked(true);
  auto* out = new QGroupBox(ui(Ui::OutputGroup, english), this);
  auto* ol = new QVBoxLayout(out);
  expand_ = new QCheckBox(ui(Ui::Expand, english), out);
  expand_->setObjectName("1025");
  expand_->setChecked(transtags);
  // A greyed box still shows the current value and returns it from Transtags, so OK then writes
  // the setting back unchanged.
  expand_->setEnabled(exSetting);
  ol->addWidget(expand_);
  auto* buttons = new QDialogButtonBox(this);
  // The buttons are added with texts of our own instead of Qt's standard ones, so they follow the
  // editor's language.
  QPushButton* ok = buttons->addButton(ui(Ui::Ok, english), QDialogButtonBox::AcceptRole);
  ok->setObjectName("1");
  QPushButton* cancel = buttons->addButton(ui(Ui::Cancel, english), QDialogButtonBox::RejectRole);
  cancel->setObjectName("2");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(time);
  layout->addWidget(out);
  layout->addWidget(buttons);
}

bool SettingsDialog::Transtags() const { return expand_->isChecked(); }
int SettingsDialog::TimeScale() const { return hundredths_->isChecked() ? 1 : 0; }

// ---- the frame -------------------------------------------------------------------------------------

CMainFrame::CMainFrame(const EditorSettings& settings, vy::Registry& store, FormServices* services)
    : settings_(settings), store_(store), owner_({}, this) {
  // Services passed in are only borrowed and must outlive the frame; otherwise the frame makes and
  // owns its own.
  if (!services) {
    own_ = std::make_unique<AppServices>(settings_.english, &service_);
    own_->SetParent(this, &owner_);
    own_->SetFileSave([this] { FileSave(); });
    services = own_.get();
  }
  services_ = services;
  DocumentHost host;
  host.message = [this](int id) { services_->Message(id, MB_ICONWARNING); };
  host.error = [this](const std::string& text) { services_->MessageText(text, MB_ICONWARNING); };
  // onUpdate uses view_ without a test, so no hint may be sent before the view below has been
  // created.
  host.update = [this](int hint, void* record) { onUpdate(hint, record); };
  host.ask = [this](const std::string& text) {
    return services_->MessageText(text, MB_YESNO | MB_ICONQUESTION) == IDYES;
  };
  doc_ = std::make_unique<CSublinoDoc>(&store_, host);
  doc_->SetTranstags(settings_.transtags);
  doc_->Captions().SetMinimumPiece(settings_.minimumPiece);
  view_ = new CSublinoFView(*doc_, *services_, settings_.english, this);
  view_->Form().SetViewTextColour(settings_.textColour);
  view_->Form().SetTimeScale(settings_.timeScale);
  setCentralWidget(view_);
  buildMenus();
  // Caption, system menu and minimise box; no sizing border.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // The window takes the size its layout asks for and follows it, so the user cannot resize it.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  updateTitle();
}

// The order matters: the service stops before anything it could call is gone, and the text colour
// is read while the form still exists. The view is deleted by hand because Qt would delete it as a
// child only after the members, doc_ included, were destroyed.
CMainFrame::~CMainFrame() {
  service_.Stop();
  WriteTextColour(store_, view_->Form().ViewTextColour());
  // The form goes before the document it shows.
  delete view_;
  view_ = nullptr;
}

bool CMainFrame::StartService() {
  // The handler is set before Start, so that even the first notice finds it.
  owner_.setHandler([this](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == kServiceNotice) service_.OnNotice(w, l);
    return 0;
  });
  // Catches modal dialogs that were opened without a Busy guard, such as the settings dialog when
  // RunSettings is called directly.
  service_.SetBusyCheck([] { return QApplication::activeModalWidget() != nullptr; });
  return service_.Start(
      &owner_, kServiceNotice, [this](const std::string& path) { OpenProject(path); },
      [](std::function<void()> f) { QTimer::singleShot(100, qApp, std::move(f)); });
}

// Looks only among the items made by buildMenus; recent projects are not in actions_. Null for an
// unknown id.
QAction* CMainFrame::Action(int id) const {
  for (QAction* a : actions_)
    if (a->objectName() == QString::number(id)) return a;
  return nullptr;
}

void CMainFrame::buildMenus() {
  const bool en = settings_.english;
  auto add = [&](QMenu* m, int id, Ui text) {
    QString t = ui(text, en);
    // A menu text may carry its shortcut after a tab: "Save\tCtrl+S" would give the item "Save"
    // with the shortcut Ctrl+S.
    const int tab = t.indexOf('\t');
    QAction* a = m->addAction(tab < 0 ? t : t.left(tab));
    if (tab >= 0) a->setShortcut(QKeySequence(t.mid(tab + 1)));
    a->setObjectName(QString::number(id));
    // The id is captured by value because the connection outlives this call. Each id added here
    // needs its case in Command.
    connect(a, &QAction::triggered, this, [this, id] { Command(id); });
    actions_.push_back(a);
    return a;
  };
  QMenu* file = menuBar()->addMenu(ui(Ui::FileMenu, en));
  file->setObjectName("file");
  add(file, 57600, Ui::New);
  add(file, 57601, Ui::Open);
  add(file, 57603, Ui::Save);
  add(file, 57604, Ui::SaveAs);
  file->addSeparator();
  add(file, 32772, Ui::Import);
  add(file, 32773, Ui::Output);
  add(file, 32779, Ui::Preview);
  file->addSeparator();
  add(file, 32774, Ui::Setting);
  file->addSeparator();
  recent_ = file->addMenu(ui(Ui::Recent, en));
  recent_->setObjectName("57616");
  file->addSeparator();
  add(file, 57665, Ui::Exit);
  QMenu* edit = menuBar()->addMenu(ui(Ui::EditMenu, en));
  add(edit, kCmdCut, Ui::Cut);
  add(edit, kCmdCopy, Ui::Copy);
  add(edit, kCmdPaste, Ui::Paste);
  QMenu* help = menuBar()->addMenu(ui(Ui::HelpMenu, en));
  add(help, 57664, Ui::About);
  updateRecent();
}

void CMainFrame::updateRecent() {
  recent_->clear();
  const std::vector<std::string> list = RecentProjects(store_);
  int n = 0;
  for (const std::string& p : list) {
    QAction* a = recent_->addAction(QString("&%1 %2").arg(++n).arg(fromPath(p)));
    // n has already been raised, so the first entry gets 57616 and the second 57617.
    a->setObjectName(QString::number(57616 + n - 1));
    // The path is copied into the handler, since the list it comes from is gone when the entry is
    // chosen. These entries bypass Command and therefore take their own Busy guard.
    connect(a, &QAction::triggered, this, [this, p] {
      TelopService::Busy busy(&service_);
      OpenProject(p);
    });
  }
  recent_->setEnabled(!list.empty());
}

void CMainFrame::updateTitle() {
  const std::string& path = doc_->PathName();
  const QString name = path.empty() ? ui(Ui::Untitled, settings_.english) : QFileInfo(fromPath(path)).fileName();
  setWindowTitle(name + " - " + ui(Ui::Title, settings_.english));
}

void CMainFrame::onUpdate(int hint, void* record) {
  view_->Form().OnUpdate(hint, record);
  // The button states are read after the form has handled the hint, so the menu shows the same
  // state as the form's buttons.
  const FormButtons& b = view_->Form().Buttons();
  for (int id : {57603, 57604, 32773})
    if (QAction* a = Action(id)) a->setEnabled(b.save);
  if (QAction* a = Action(32779)) a->setEnabled(b.preview);
  updateTitle();
}

void CMainFrame::Command(int id) {
  TelopService::Busy busy(&service_);
  switch (id) {
    case 57600: FileNew(); break;
    case 57601: FileOpen(); break;
    case 57603: FileSave(); break;
    case 57604: FileSaveAs(); break;
    case 32772: view_->Form().Import(); break;
    case 32773: view_->Form().Output(); break;
    case 32779: view_->Form().Preview(); break;
    case 32774: RunSettings(); break;
    // Exit takes the same road as the window's close button, so closeEvent can still ask and
    // refuse.
    case 57665: close(); break;
    case 57664: About(); break;
    case kCmdCut:
    case kCmdCopy:
    case kCmdPaste: view_->EditCommand(id); break;
  }
  updateTitle();
}

// True means the caller may discard the current project. Yes gives the result of the save, so a
// failed save or a cancelled Save As also stops the caller; No drops the changes; any other answer
// cancels.
bool CMainFrame::SaveModified() {
  if (!doc_->SaveModified()) return false;
  if (!doc_->Captions().Modified()) return true;
  const std::string path = doc_->PathName();
  const std::string name = path.empty() ? UiText(Ui::Untitled, settings_.english)
                                        : QFileInfo(fromPath(path)).fileName().toStdString();
  const std::string text = settings_.english ? "Save changes to " + name + "?" : name + " への変更を保存しますか?";
  switch (services_->MessageText(vy::utf8ToCp932(text), MB_YESNOCANCEL | MB_ICONWARNING)) {
    case IDYES: return FileSave();
    case IDNO: return true;
    default: return false;
  }
}

bool CMainFrame::FileNew() {
  if (!SaveModified()) return false;
  doc_->OnNewDocument();
  updateTitle();
  return true;
}

bool CMainFrame::OpenProject(const std::string& path) {
  // A project that cannot be read leaves the open one as it is.
  if (!std::ifstream(path, std::ios::binary)) {
    services_->Message(kMsgInvalidFile, MB_ICONWARNING);
    return false;
  }
  if (!SaveModified()) return false;
  std::error_code ec;
  // The full path is kept, so the recent list stays valid from another working directory:
  // "../b/x.qvl" seen from /home/a becomes /home/b/x.qvl. If that fails, the path is used as
  // given.
  const std::string full = std::filesystem::absolute(path, ec).lexically_normal().string();
  // By now the old project has been given up, so a failed load ends in an empty project and not in
  // a half-read one.
  if (!doc_->OnOpenDocument(ec ? path : full)) {
    doc_->OnNewDocument();
    updateTitle();
    return false;
  }
  AddRecentProject(store_, doc_->PathName());
  updateRecent();
  updateTitle();
  return true;
}

bool CMainFrame::FileOpen() {
  // The name is chosen first; the question about unsaved changes follows in OpenProject, so
  // cancelling here changes nothing.
  const std::string path = services_->ProjectName(false, doc_->PathName());
  return !path.empty() && OpenProject(path);
}

bool CMainFrame::FileSave() {
  if (doc_->PathName().empty()) return FileSaveAs();
  const bool ok = doc_->FileSave();
  updateTitle();
  return ok;
}

bool CMainFrame::FileSaveAs() {
  if (!doc_->SaveModified()) return false;
  const std::string path = services_->ProjectName(true, doc_->PathName());
  if (path.empty()) return false;
  const bool ok = doc_->FileSaveAs(path);
  // Only a file that was really written enters the recent list.
  if (ok) {
    AddRecentProject(store_, doc_->PathName());
    updateRecent();
  }
  updateTitle();
  return ok;
}

void CMainFrame::RunSettings() {
  SettingsDialog d(settings_.english, settings_.transtags, settings_.timeScale, settings_.exSetting, this);
  if (d.exec() != QDialog::Accepted) return;
  settings_.transtags = d.Transtags();
  settings_.timeScale = d.TimeScale();
  WriteDialogSettings(store_, settings_.transtags, settings_.timeScale);
  doc_->SetTranstags(settings_.transtags);
  view_->Form().SetTimeScale(settings_.timeScale);
  // The hint goes last, so the form redraws its times with the scale that was just set.
  onUpdate(kHintTimeScale, nullptr);
}

void CMainFrame::About() {
  QDialog d(this);
  d.setObjectName("100");
  d.setWindowTitle(ui(Ui::AboutTitle, settings_.english));
  auto* l = new QVBoxLayout(&d);
  l->addWidget(new QLabel(ui(Ui::Title, settings_.english), &d));
  auto* version = new QLabel(QString::fromStdString(VersionLine()), &d);
  version->setObjectName("1063");
  l->addWidget(version);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &d);
  connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  l->addWidget(buttons);
  d.exec();
}

void CMainFrame::closeEvent(QCloseEvent* e) {
  TelopService::Busy busy(&service_);
  if (!SaveModified()) {
    // Ignoring the event keeps the window open when the user cancels or the save fails.
    e->ignore();
    return;
  }
  // Playback is paused before its audio is closed; the audio pointer may be null.
  view_->Form().Pause();
  if (CDecodedAudio* a = doc_->Audio()) a->Close();
  QMainWindow::closeEvent(e);
}

std::unique_ptr<CMainFrame> StartEditor(const std::vector<std::string>& args, vy::Registry& store,
                                        const EditorSettings& settings, FormServices* services, bool startService) {
  auto frame = std::make_unique<CMainFrame>(settings, store, services);
  if (startService) frame->StartService();  // a failure leaves the editor without its service
  frame->Doc().OnNewDocument();
  const std::string project = ProjectOnCommandLine(args);
  // Dropping the frame here runs its destructor, which stops the service again. The null result
  // makes main return 1.
  if (!project.empty() && !frame->OpenProject(project)) return nullptr;
  return frame;
}

}  // namespace scriblet
