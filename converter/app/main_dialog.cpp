/*
 * Builds the converter's windows in Qt and ties them to a ConverterDialog, logic_, which makes the
 * decisions. User actions travel inwards as command ids or notifications, and logic_ answers
 * through the view methods, which find widgets and menu actions by id in maps filled by build().
 * The widgets therefore have to exist before logic_ is initialised. Closing takes the same route:
 * a close request goes to logic_, and the window gives way only after endDialog() has set ending_.
 * Position and settings are handed over once, by whichever of endDialog() and the destructor comes
 * first.
 */
#include "main_dialog.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "kobalt/texts.h"
#include "platform/codepage.h"
#include "platform/msgbox.h"

namespace kobalt {

// For captions and messages, which are kept in CP932. Literals in this file are UTF-8 and go
// through u(), and file paths are UTF-8 as well, so neither may be passed here.
QString fromCp932(const std::string& cp932) {
  return QString::fromStdString(vy::cp932ToUtf8(cp932));
}

namespace {

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// "Name (*.a; *.b)|*.a;*.b|...||" -> Qt's "Name (*.a *.b);;..."
QString qtFilter(const std::string& cp932) {
  // "Movies (*.a; *.b)|*.a;*.b||" splits into the name, the patterns and two empty parts. The
  // first pair gives "Movies (*.a *.b)" and the empty name of the second ends the list. The name's
  // own bracket is cut off because Qt reads the patterns from the one added here.
  const QStringList parts = fromCp932(cp932).split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty()) break;
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    QString name = parts[i];
    const int paren = name.lastIndexOf('(');
    if (paren > 0) name = name.left(paren).trimmed();
    out << name + " (" + patterns + ")";
  }
  return out.join(";;");
}

QIcon appIcon() {
  QPixmap pm(32, 32);
  pm.fill(QColor(30, 55, 55));
  QPainter p(&pm);
  p.setPen(QColor(128, 255, 0));
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(24);
  p.setFont(f);
  p.drawText(pm.rect(), Qt::AlignCenter, "Q");
  return QIcon(pm);
}

// RECT's right and bottom lie one past the last pixel, while QRect::right() is the last pixel
// itself. With left 10 and width 100 this gives 110, where QRect::right() would say 109.
RECT toRect(const QRect& r) {
  RECT x;
  x.left = r.left();
  x.top = r.top();
  x.right = r.left() + r.width();
  x.bottom = r.top() + r.height();
  return x;
}

}  // namespace

// ---------------------------------------------------------------- progress

ImportProgressDialog::ImportProgressDialog(QWidget* mainDialog)
    : QDialog(mainDialog), main_(mainDialog) {
  setObjectName("147");
  setWindowTitle(u("QuickTimeファイルの処理中"));
  // Not modal, so show() returns and the import can go on. The main window is blocked by hand in
  // show() instead.
  setModal(false);
  auto* lay = new QVBoxLayout(this);
  auto* text = new QLabel(u("QuickTimeファイルの処理をしています。しばらくお待ちください。"), this);
  text->setObjectName("text");
  lay->addWidget(text);
  bar_ = new QProgressBar(this);
  bar_->setObjectName("1002");
  bar_->setRange(0, 256);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  lay->addWidget(bar_);
  auto* cancel = new QPushButton(u("中断する"), this);
  cancel->setObjectName("1042");
  lay->addWidget(cancel, 0, Qt::AlignHCenter);
  connect(cancel, &QPushButton::clicked, this, [this] { cancel_ = true; });
}

// The same dialog serves one import after another, so the cancel flag and the bar are reset here.
void ImportProgressDialog::show() {
  cancel_ = false;
  bar_->setRange(0, 256);
  bar_->setValue(0);
  if (main_) main_->setEnabled(false);
  // Disabling the main window also disables this dialog, its child. It has to be enabled again
  // afterwards or the cancel button would be dead.
  setEnabled(true);
  QDialog::show();
  raise();
  // Lets the window appear before the caller goes on with its work.
  QCoreApplication::processEvents();
}

// Counterpart of show(): without it the main window would stay disabled.
void ImportProgressDialog::hide() {
  QDialog::hide();
  if (main_) main_->setEnabled(true);
}

// QProgressBar ignores a value outside its range, so anything beyond 0 to 256 leaves the bar where
// it was.
void ImportProgressDialog::setProgress(int pos) { bar_->setValue(pos); }

// To be called regularly during an import, since a click on the cancel button is delivered only
// while events are processed. It spends about 20 ms at most, and once true the answer stays true
// until the next show().
bool ImportProgressDialog::pumpAndCheckCancel() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return cancel_;
}

int ImportProgressDialog::messageBox(const std::string& text, const std::string& caption,
                                     unsigned flags) {
  return vy::MessageBox(nullptr, text, caption, flags);
}

void ImportProgressDialog::closeEvent(QCloseEvent* e) {
  cancel_ = true;  // the dialog does not close itself
  e->ignore();
}

// Esc arrives here. QDialog's own version would hide the dialog while the import runs and leave
// the main window disabled.
void ImportProgressDialog::reject() { cancel_ = true; }

// ---------------------------------------------------------------- About

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("100");
  setWindowTitle(u("Quvioコンバータ Liteについて"));
  auto* lay = new QHBoxLayout(this);
  auto* icon = new QLabel(this);
  icon->setPixmap(appIcon().pixmap(32, 32));
  lay->addWidget(icon, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  auto* product = new QLabel(fromCp932(loadString(IDS_APP_TITLE)), this);
  product->setObjectName("1018");
  auto* version = new QLabel(QString::fromStdString(versionText()), this);
  version->setObjectName("1016");
  auto* notice = new QLabel(fromCp932(loadString(IDS_COPYRIGHT)), this);
  notice->setObjectName("1017");
  col->addWidget(product);
  col->addWidget(version);
  col->addWidget(notice);
  lay->addLayout(col);
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("1");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  lay->addWidget(ok, 0, Qt::AlignTop);
}

// ---------------------------------------------------------------- main dialog

MainDialog::MainDialog(vy::Registry& reg, JobFactory& jobs, MovieImporter* importer,
                       InstanceRegistry* instances)
    : QDialog(nullptr), reg_(reg), instances_(instances) {
  setObjectName("102");
  setWindowTitle(fromCp932(appTitle()));
  setWindowIcon(appIcon());
  setAcceptDrops(true);
  // Comes first because onInit() below may already set controls through the view methods, and
  // those need the maps that build() fills.
  build();
  progress_ = new ImportProgressDialog(this);
  // The importer made here reports to progress_, which must therefore exist already. A caller's
  // importer is used as it is and not owned.
  if (!importer) {
    ownImporter_ = std::make_unique<QuickTimeImport>(progress_);
    importer = ownImporter_.get();
  }
  // The target is made before logic_ and outlives it in the destructor, hence the test for null in
  // the handler.
  target_ = std::make_unique<vy::QtMessageTarget>(
      [this](UINT m, WPARAM w, LPARAM l) { return logic_ ? logic_->onMessage(m, w, l) : 0; }, this);
  logic_ = std::make_unique<ConverterDialog>(*this, reg_, jobs, *importer);
  logic_->setWindow(target_.get());
  logic_->onInit(QDir::currentPath().toStdString());
  place();
  // Started last, as the timeout handler uses logic_ without a test. It fires twice a second.
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { logic_->onTimer(); });
  timer_->start(500);
}

// The order matters: saving needs logic_, and logic_ holds a plain pointer to target_, so it has
// to go first. Both go while the widgets still exist, because logic_ works on this dialog as its
// view.
MainDialog::~MainDialog() {
  saveOnDestroy();
  logic_.reset();
  target_.reset();
}

QAction* MainDialog::addItem(QMenu* m, int id, const char* text, bool checkable) {
  QAction* a = m->addAction(u(text));
  a->setObjectName(QString::number(id));
  a->setCheckable(checkable);
  items_[id] = a;
  connect(a, &QAction::triggered, this, [this, id] {
    // Qt has already flipped the mark of a checkable item when triggered arrives, so the marks are
    // first put back to what menuChecks_ says. setChecked() does not emit triggered, so this
    // cannot call itself.
    applyMenuChecks();  // the logic decides the marks, not the toolkit
    command(id);
  });
  return a;
}

void MainDialog::build() {
  auto* root = new QVBoxLayout(this);

  // Menu 132.
  menu_ = new QMenuBar(this);
  menu_->setObjectName("132");
  root->setMenuBar(menu_);
  QMenu* file = menu_->addMenu(u("ファイル(&F)"));
  addItem(file, ID_FILE_INPUT, "読み込みファイルの設定(&O)");
  addItem(file, ID_FILE_OUTPUT, "変換後ファイルの設定(&W)");
  file->addSeparator();
  addItem(file, ID_FILE_EXIT, "終了(&X)");
  QMenu* op = menu_->addMenu(u("操作(&C)"));
  addItem(op, ID_CONV_START, "変換開始(&R)");
  addItem(op, ID_CONV_STOP, "変換中止(&S)");
  QMenu* set = menu_->addMenu(u("設定(&S)"));
  // The items must have been added before: items_[id] would put in a null action for an unknown
  // id.
  auto radioGroup = [this](std::initializer_list<int> ids) {
    auto* g = new QActionGroup(this);
    g->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    for (int id : ids) g->addAction(items_[id]);
  };
  addItem(set, ID_USE_MAIL, "メール添付用(&M)", true);
  addItem(set, ID_USE_STREAMING, "ショートストリーミング用(&H)", true);
  addItem(set, ID_USE_DOWNLOAD, "ダウンロード用(&D)", true);
  radioGroup({ID_USE_MAIL, ID_USE_STREAMING, ID_USE_DOWNLOAD});
  set->addSeparator();
  addItem(set, ID_SIZE_S, "小 (96 x 80) (&9)", true);
  addItem(set, ID_SIZE_M, "中 (SQCIF: 128×96) (&S)", true);
  addItem(set, ID_SIZE_L, "大 (QCIF: 176×144) (&Q)", true);
  radioGroup({ID_SIZE_S, ID_SIZE_M, ID_SIZE_L});
  set->addSeparator();
  addItem(set, ID_QUALITY0, "動き優先(&1)", true);
  addItem(set, ID_QUALITY1, "標準(&2)", true);
  addItem(set, ID_QUALITY2, "画質優先(&3)", true);
  radioGroup({ID_QUALITY0, ID_QUALITY1, ID_QUALITY2});
  set->addSeparator();
  addItem(set, ID_NOSOUND, "音声無し(&N)", true);
  QMenu* tools = menu_->addMenu(u("ツール(&T)"));
  addItem(tools, ID_TOOL_PLAYER, "QuvioプレーヤLite の起動(&P)");
  QMenu* help = menu_->addMenu(u("ヘルプ(&H)"));
  addItem(help, ID_HELP_ABOUT, "Quvioコンバータ Liteについて(&A)");

  // Registers a widget under its id, which makes it reachable for control() and the view methods.
  // A string with the same id, if there is one, becomes the tooltip; the Start button is left
  // without.
  auto reg = [this](int id, QWidget* w) {
    w->setObjectName(QString::number(id));
    controls_[id] = w;
    const std::string& tip = loadString(id);
    if (!tip.empty() && id != IDC_START) w->setToolTip(fromCp932(tip));
    return w;
  };

  // Files.
  auto fileBox = [&](const char* title, int editId, int buttonId, QLineEdit*& edit) {
    auto* box = new QGroupBox(u(title), this);
    auto* l = new QHBoxLayout(box);
    edit = new QLineEdit(box);
    reg(editId, edit);
    // Leaving the field is seen in eventFilter(), which reports it to the logic.
    edit->installEventFilter(this);
    auto* b = new QPushButton(u("参照"), box);
    reg(buttonId, b);
    // Push buttons in a QDialog are auto-default, which would let Enter press them. Turned off,
    // Enter ends up in keyPressEvent() and does nothing.
    b->setAutoDefault(false);
    l->addWidget(edit, 1);
    l->addWidget(b);
    connect(b, &QPushButton::clicked, this, [this, buttonId] { command(buttonId); });
    // textEdited fires for typing but not for setText(), so a text set by the logic does not come
    // back to it as an edit.
    connect(edit, &QLineEdit::textEdited, this, [this, editId] { logic_->onEditChanged(editId); });
    root->addWidget(box);
  };
  fileBox("入力ファイル", IDC_INPUT, IDC_BROWSE_INPUT, input_);
  fileBox("出力ファイル", IDC_OUTPUT, IDC_BROWSE_OUTPUT, output_);
  output_->setToolTip(fromCp932(loadString(IDC_OUTPUT)));

  // Use and size.
  auto* row = new QHBoxLayout;
  auto radios = [&](const char* title, std::initializer_list<std::pair<int, const char*>> rs,
                    QButtonGroup*& group) {
    auto* box = new QGroupBox(u(title), this);
    auto* l = new QVBoxLayout(box);
    group = new QButtonGroup(this);
    group->setExclusive(true);
    for (const auto& [id, text] : rs) {
      auto* r = new QRadioButton(u(text), box);
      reg(id, r);
      group->addButton(r, id);
      l->addWidget(r);
      // clicked is not emitted by setChecked(), so when the logic moves the selection no command
      // is sent back.
      connect(r, &QRadioButton::clicked, this, [this, id] { command(id); });
    }
    row->addWidget(box);
  };
  radios("ファイル作成モード選択",
         {{IDC_MAIL, "Ｅメール添付用"},
          {IDC_STREAMING, "ショートストリーミング用"},
          {IDC_DOWNLOAD, "ダウンロード用"}},
         useGroup_);
  radios(
      "画面サイズ選択",
      {{IDC_SIZE_S, "S (96×80)"}, {IDC_SIZE_M, "M SQCIF(128×96)"}, {IDC_SIZE_L, "L QCIF(176×144)"}},
      sizeGroup_);
  root->addLayout(row);

  // Quality and sound.
  auto* qbox = new QGroupBox(u("画質選択"), this);
  auto* ql = new QGridLayout(qbox);
  quality_ = new QSlider(Qt::Horizontal, qbox);
  reg(IDC_QUALITY, quality_);
  quality_->setRange(0, 2);
  quality_->setPageStep(1);
  quality_->setTickPosition(QSlider::TicksBelow);
  quality_->setTickInterval(1);
  ql->addWidget(quality_, 0, 0, 1, 3);
  const std::pair<int, const char*> labels[] = {{IDC_QUALITY_LABEL0, "動き優先"},
                                                {IDC_QUALITY_LABEL1, "標準"},
                                                {IDC_QUALITY_LABEL2, "画質優先"}};
  // The slider spans the three columns and each label has one: left, centred and right put them
  // under positions 0, 1 and 2.
  for (int i = 0; i < 3; ++i) {
    auto* l = new QLabel(u(labels[i].second), qbox);
    reg(labels[i].first, l);
    ql->addWidget(l, 1, i, i == 0 ? Qt::AlignLeft : i == 1 ? Qt::AlignHCenter : Qt::AlignRight);
  }
  // Every move counts, by mouse or keyboard, so the movie is coded at the
  // quality that is shown.
  connect(quality_, &QSlider::valueChanged, this, [this] { logic_->onQualityTrackbar(); });
  auto* nosound = new QCheckBox(u("音声無し"), qbox);
  reg(IDC_NOSOUND, nosound);
  connect(nosound, &QCheckBox::clicked, this, [this] { command(IDC_NOSOUND); });
  ql->addWidget(nosound, 0, 3, 2, 1);
  root->addWidget(qbox);

  // Start, Stop, progress, indicators, status.
  auto* ctl = new QHBoxLayout;
  auto* start = new QPushButton("Start", this);
  reg(IDC_START, start);
  auto* stop = new QPushButton("Stop", this);
  reg(IDC_STOP, stop);
  for (auto* b : {start, stop}) b->setAutoDefault(false);
  connect(start, &QPushButton::clicked, this, [this] { command(IDC_START); });
  connect(stop, &QPushButton::clicked, this, [this] { command(IDC_STOP); });
  progress_bar_ = new QProgressBar(this);
  reg(IDC_PROGRESS, progress_bar_);
  progress_bar_->setRange(0, 10);
  progress_bar_->setValue(0);
  progress_bar_->setTextVisible(false);
  progress_bar_->setStyleSheet(
      "QProgressBar { background: rgb(30,55,55); border: 1px solid gray; }"
      " QProgressBar::chunk { background: rgb(128,255,0); }");
  indV_ = new QLabel("V", this);
  reg(IDC_INDICATOR_V, indV_);
  indA_ = new QLabel("A", this);
  reg(IDC_INDICATOR_A, indA_);
  for (auto* l : {indV_, indA_}) {
    l->setAlignment(Qt::AlignCenter);
    l->setFixedWidth(22);
    l->setAutoFillBackground(true);
  }
  ctl->addWidget(start);
  ctl->addWidget(stop);
  ctl->addWidget(progress_bar_, 1);
  ctl->addWidget(indV_);
  ctl->addWidget(indA_);
  root->addLayout(ctl);
  status_ = new QLabel(this);
  reg(IDC_STATUS, status_);
  status_->setFrameShape(QFrame::StyledPanel);
  status_->setMinimumWidth(420);
  root->addWidget(status_);
}

// Chooses the start position from another instance's window, the desktop and the saved position.
// The number is acquired first because that call also fills in the other window's rectangle.
void MainDialog::place() {
  std::optional<RECT> other;
  if (!instances_) {
    ownInstances_ = std::make_unique<InstanceRegistry>();
    instances_ = ownInstances_.get();
  }
  instanceNo_ = instances_->acquire(&other);
  // Before the window is shown its size is not yet that of the layout, and width() and height()
  // are needed below.
  adjustSize();
  QScreen* primary = QGuiApplication::primaryScreen();
  const RECT desktop = toRect(primary ? primary->availableGeometry() : QRect(0, 0, 1024, 768));
  const auto where = placeDialog(other, desktop, readWindowPos(reg_));
  // Without a proposed place the window system decides.
  if (where) {
    RECT r;
    r.left = where->x;
    r.top = where->y;
    r.right = r.left + width();
    r.bottom = r.top + height();
    std::vector<RECT> screens;
    for (QScreen* s : QGuiApplication::screens()) screens.push_back(toRect(s->availableGeometry()));
    // placeDialog() was given the primary screen alone. This step takes in all of them, so a
    // position saved on a monitor since removed can be corrected.
    r = clampOntoScreens(r, screens);
    move(r.left, r.top);
  }
  instances_->publish(toRect(geometry()));
}

// Called from endDialog() and again from the destructor; the flag lets only the first call
// through. The instance is released after the logic has received the position.
void MainDialog::saveOnDestroy() {
  if (saved_) return;
  saved_ = true;
  // A maximised or minimised window reports its normal rectangle, so the next start does not take
  // the full-screen size or an icon's place for the position. If Qt has no valid normal rectangle,
  // the current one is used.
  const QRect g = isMaximized() || isMinimized() ? normalGeometry() : geometry();
  if (logic_) logic_->onDestroy(toRect(g.isValid() ? g : geometry()));
  if (instances_) instances_->release();
}

void MainDialog::command(int id) { logic_->onCommand(id); }

void MainDialog::applyMenuChecks() {
  for (auto& [id, a] : items_) {
    if (!a->isCheckable()) continue;
    // An item the logic has not marked yet gets an entry here and counts as unchecked.
    const bool want = menuChecks_[id];
    if (a->isChecked() != want) a->setChecked(want);
  }
}

// Uses find() so that asking for an unknown id adds nothing. The null result passes through
// qobject_cast as null, which is why the setters below quietly ignore unknown ids.
QWidget* MainDialog::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

QAction* MainDialog::menuItem(int id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- DialogView

void MainDialog::enableControl(int id, bool on) {
  if (QWidget* w = control(id)) w->setEnabled(on);
}

void MainDialog::setChecked(int id, bool on) {
  if (auto* b = qobject_cast<QAbstractButton*>(control(id))) {
    if (b->isChecked() == on) return;
    // Clearing a button of an exclusive group needs the group's leave.
    QButtonGroup* g = b->group();
    // Qt ignores an attempt to uncheck the checked button of an exclusive group, so the old choice
    // would stay visible. Exclusivity is switched back on right after, and the group may be left
    // with no button checked.
    if (!on && g) g->setExclusive(false);
    b->setChecked(on);
    if (!on && g) g->setExclusive(true);
  }
}

bool MainDialog::isChecked(int id) {
  auto* b = qobject_cast<QAbstractButton*>(control(id));
  return b && b->isChecked();
}

void MainDialog::enableMenuItem(int id, bool on) {
  if (QAction* a = menuItem(id)) a->setEnabled(on);
}

void MainDialog::checkMenuItem(int id, bool on) {
  // Recorded before the action is touched: this map is the reference that applyMenuChecks()
  // restores after a click.
  menuChecks_[id] = on;
  if (QAction* a = menuItem(id)) {
    QActionGroup* g = a->actionGroup();
    if (!on && g && a->isChecked()) {
      g->setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
      a->setChecked(false);
      g->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    } else if (a->isChecked() != on) {
      a->setChecked(on);
    }
  }
}

// Answers from the map and not from the action, whose mark Qt may just have flipped.
bool MainDialog::isMenuItemChecked(int id) { return menuChecks_[id]; }

std::string MainDialog::editText(int id) {
  if (auto* e = qobject_cast<QLineEdit*>(control(id))) return e->text().toStdString();
  return {};
}

void MainDialog::setEditText(int id, const std::string& text) {
  if (auto* e = qobject_cast<QLineEdit*>(control(id))) {
    const QString t = QString::fromStdString(text);
    // setText() moves the cursor to the end and drops the selection and undo history, so an
    // unchanged text is left alone.
    if (e->text() != t) e->setText(t);
  }
}

void MainDialog::setStatusText(const std::string& cp932) {
  QString t = fromCp932(cp932);
  t.replace('\t', "    ");
  status_->setText(t);
}

// Signals are blocked because a narrower range can shift the value, and valueChanged would report
// that to the logic as a move by the user.
void MainDialog::setTrackbarRange(int lo, int hi) {
  QSignalBlocker b(quality_);
  quality_->setRange(lo, hi);
}

void MainDialog::setTrackbarPos(int pos) {
  // Same here: setValue() emits valueChanged, unlike a real move this one comes from the logic
  // itself.
  QSignalBlocker b(quality_);
  quality_->setValue(pos);
}

int MainDialog::trackbarPos() { return quality_->value(); }

// Has to precede the position, since values outside the current range are ignored.
void MainDialog::setProgressRange(int lo, int hi) { progress_bar_->setRange(lo, hi); }
void MainDialog::setProgressPos(int pos) { progress_bar_->setValue(pos); }

void MainDialog::setFocus(int id) {
  if (QWidget* w = control(id)) w->setFocus();
}

// Just sets a flag. The window stays registered for drops, and the two drag handlers check it.
void MainDialog::acceptDrops(bool on) { drops_ = on; }

void MainDialog::setIndicators(bool videoLit, bool audioLit) {
  auto paint = [](QLabel* l, bool lit) {
    l->setStyleSheet(lit ? "QLabel { color: rgb(255,0,0); background: rgb(0,255,255); }"
                         : "QLabel { color: rgb(55,55,30); background: rgb(30,55,55); }");
    l->setProperty("lit", lit);
    // Paints at once, so the lamps change even if the caller does not return to the event loop
    // soon.
    l->repaint();
  };
  paint(indV_, videoLit);
  paint(indA_, audioLit);
}

int MainDialog::messageBox(const std::string& text, const std::string& caption, unsigned flags) {
  return vy::MessageBox(target_.get(), text, caption, flags);
}

// startDir and filterIdx go in as the suggestion and come back as the user's choice; on cancel
// they and chosen stay as they were. filterIdx counts from 1.
bool MainDialog::openFileDialog(const std::string& title, const std::string& filter,
                                std::string& startDir, int& filterIdx, std::string& chosen) {
  // The hook stands in for the real dialog, with false for opening and true for saving. Here it
  // leaves filterIdx alone.
  if (fileDialogHook) {
    if (!fileDialogHook(false, chosen) || chosen.empty()) return false;
    startDir = folderOf(chosen);
    return true;
  }
  QFileDialog dlg(this, fromCp932(title), QString::fromStdString(startDir));
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  const QString f = qtFilter(filter);
  const QStringList filters = f.split(";;");
  dlg.setNameFilters(filters);
  // Index 2 selects filters[1]. Zero or a number past the end keeps Qt's own selection.
  if (filterIdx >= 1 && filterIdx <= filters.size()) dlg.selectNameFilter(filters[filterIdx - 1]);
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
  chosen = dlg.selectedFiles().first().toStdString();
  startDir = folderOf(chosen);
  // A filter that is not found gives -1, thus 0 here, and the next line raises it to 1.
  filterIdx = static_cast<int>(filters.indexOf(dlg.selectedNameFilter())) + 1;
  if (filterIdx < 1) filterIdx = 1;
  return true;
}

bool MainDialog::saveFileDialog(const std::string& title, const std::string& filter,
                                const std::string& initial, const std::string& startDir,
                                std::string& chosen) {
  if (fileDialogHook) return fileDialogHook(true, chosen) && !chosen.empty();
  // A bare name is placed in startDir: "clip.qvz" with "/work" starts at "/work/clip.qvz". A name
  // with a slash is taken as it is, and with no name the dialog opens on the folder.
  QString start = QString::fromStdString(initial.empty() ? startDir : initial);
  if (!initial.empty() && initial.find('/') == std::string::npos && !startDir.empty())
    start = QString::fromStdString(joinPath(startDir, initial));
  QFileDialog dlg(this, fromCp932(title), start);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setNameFilters(qtFilter(filter).split(";;"));
  // Added when the user types a name without an extension.
  dlg.setDefaultSuffix("qvz");
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
  chosen = dlg.selectedFiles().first().toStdString();
  return !chosen.empty();
}

// Waits without freezing the window. Events handled in between can call back into this dialog and
// its logic, so callers must expect state to change. With INFINITE there is no time limit; a limit
// of 0 tests the condition without processing events.
bool MainDialog::pumpUntil(const std::function<bool()>& pred, DWORD timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (timeoutMs != INFINITE && t.elapsed() >= static_cast<qint64>(timeoutMs)) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

void MainDialog::endDialog() {
  // Set first, as closeEvent() and reject() refuse to let the window go without it. The position
  // is saved before done() hides the window.
  ending_ = true;
  saveOnDestroy();
  done(QDialog::Rejected);
}

void MainDialog::bringToFront() {
  raise();
  activateWindow();
}

void MainDialog::showAbout() {
  AboutDialog about(this);
  about.exec();
}

void MainDialog::launchPlayer(const std::string& output) {
  // A launcher set from outside takes precedence over the built-in one.
  ProcessLauncher& l = launcher ? *launcher : posixLauncher_;
  const auto r = kobalt::launchPlayer(l, logic_->settings().programFolder, output);
  if (r == LaunchResult::NotFound)
    messageBox(cp("QuvioプレーヤLite を起動できませんでした。"),
               cp("Quvioコンバータ Lite -- Player Not Found --"), MB_OK | MB_ICONERROR);
}

// ---------------------------------------------------------------- events

void MainDialog::closeEvent(QCloseEvent* e) {
  if (ending_) {
    e->accept();
    return;
  }
  e->ignore();
  logic_->onClose();
}

void MainDialog::keyPressEvent(QKeyEvent* e) {
  // Enter and Esc never close the dialog.
  if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    e->accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

// Keeps other ways of dismissing a QDialog from getting past the logic. Once ending_ is set the
// normal path is open.
void MainDialog::reject() {
  if (ending_) QDialog::reject();
}

// Empty on purpose in effect: QDialog's version would close the window.
void MainDialog::accept() {}

void MainDialog::dragEnterEvent(QDragEnterEvent* e) {
  if (drops_ && e->mimeData()->hasUrls()) e->acceptProposedAction();
}

// The flag is tested again because it may have changed since the drag entered. URLs that are not
// local files are left out, so the list handed on can be empty.
void MainDialog::dropEvent(QDropEvent* e) {
  if (!drops_) return;
  std::vector<std::string> files;
  for (const QUrl& url : e->mimeData()->urls())
    if (url.isLocalFile()) files.push_back(url.toLocalFile().toStdString());
  e->acceptProposedAction();
  logic_->onDropFiles(files);
}

// Keeps the published rectangle current for other instances. Moves can arrive before place() has
// set instances_.
void MainDialog::moveEvent(QMoveEvent* e) {
  QDialog::moveEvent(e);
  if (instances_) instances_->publish(toRect(geometry()));
}

// Only watches: the event still goes on to the edit field. The test of logic_ covers focus changes
// before it exists or after the destructor has dropped it.
bool MainDialog::eventFilter(QObject* o, QEvent* e) {
  if (e->type() == QEvent::FocusOut && logic_) {
    if (o == input_) logic_->onEditKillFocus(IDC_INPUT);
    if (o == output_) logic_->onEditKillFocus(IDC_OUTPUT);
  }
  return QDialog::eventFilter(o, e);
}

}  // namespace kobalt
