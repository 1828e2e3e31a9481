/*
 * Looks up the editor's texts in two tables of English and Japanese pairs and settles which
 * language applies. UiText returns its entry as stored, in UTF-8, while MessageString converts its
 * own to CP932 and passes ids it does not hold to CoreMessageText. ChooseEnglish merges the two
 * registry flags before applying the player's rule. VersionLine brings the build's version to four
 * numbers.
 */
#include "scriblet/form_texts.h"

#include <platform/codepage.h>
#include <plyra/player_settings.h>

#include <cstdio>

#include "scriblet/form_controller.h"
#include "scriblet/movie_import.h"

#ifndef SCRIBLET_VERSION
#define SCRIBLET_VERSION "0.0.0"
#endif

namespace scriblet {

namespace {

// Both texts must be non-null, because UiText builds a std::string from either one.
struct Pair {
  Ui id;
  const char* en;
  const char* ja;
};

constexpr const char* kTitleJa = "Quvioサブリノ Lite";

// Searched by id, so the order of rows is free and the first of two equal ids would win. In menu
// texts "&" marks the access key and the part after the tab is the shortcut shown.
const Pair kUi[] = {
    {Ui::Title, "Quvio Sublino Lite", kTitleJa},
    {Ui::Untitled, "Untitled", "無題"},
    {Ui::FileType, "Telop File (*.qvl)", "Telop ﾌｧｲﾙ (*.qvl)"},
    {Ui::FileMenu, "&File", "ファイル(&F)"},
    {Ui::New, "&New\tCtrl+N", "新規作成(&N)\tCtrl+N"},
    {Ui::Open, "&Open...\tCtrl+O", "開く(&O)...\tCtrl+O"},
    {Ui::Save, "&Save\tCtrl+S", "上書き保存(&S)\tCtrl+S"},
    {Ui::SaveAs, "Save &As...", "名前を付けて保存(&A)..."},
    {Ui::Import, "Import Movie...", "動画データをインポート..."},
    {Ui::Output, "Output Movie With Caption...", "テロップ付き動画を出力..."},
    {Ui::Preview, "Preview", "プレビュー"},
    {Ui::Setting, "Setting...", "設定..."},
    {Ui::Recent, "Recent files", "最近使ったﾌｧｲﾙ"},
    {Ui::Exit, "E&xit", "アプリケーションの終了(&X)"},
    {Ui::EditMenu, "&Edit", "編集(&E)"},
    {Ui::Cut, "Cu&t\tCtrl+X", "切り取り(&T)\tCtrl+X"},
    {Ui::Copy, "&Copy\tCtrl+C", "コピー(&C)\tCtrl+C"},
    {Ui::Paste, "&Paste\tCtrl+V", "貼り付け(&P)\tCtrl+V"},
    {Ui::Delete, "&Delete", "削除(&D)"},
    {Ui::SelectAll, "Select &All", "すべて選択(&A)"},
    {Ui::HelpMenu, "&Help", "ヘルプ(&H)"},
    {Ui::About, "&About Quvio Sublino Lite...", "Quvioサブリノ Lite について(&A)"},
    {Ui::AboutTitle, "About Quvio Sublino Lite", "Quvioサブリノ Lite について"},
    {Ui::SelectButton, "<< &Select", "<< 修正(&S)"},
    {Ui::ReplaceButton, "&Replace >>", "置換(&R) >>"},
    {Ui::AddButton, "&Add >>", "追加(&A) >>"},
    {Ui::DeleteButton, "&Delete", "×削除(&D)"},
    {Ui::PreviewButton, "&Preview", "プレビュー(&P)"},
    {Ui::CreateButton, ">> &Create QVZ", ">> QVZファイル(&C)"},
    {Ui::InButton, "&In", "&In"},
    {Ui::OutButton, "&Out", "&Out"},
    {Ui::CaptionHeading, "Caption", "テロップテキスト"},
    {Ui::ListIn, "IN", "IN"},
    {Ui::ListOut, "OUT", "OUT"},
    {Ui::ListCaption, "CAPTION", "キャプション"},
    {Ui::LinkTab, "Link", "Link"},
    {Ui::Top, "Top", "Top"},
    {Ui::BackStep, "BackStep", "BackStep"},
    {Ui::PauseButton, "Pause", "Pause"},
    {Ui::PlayButton, "Play", "Play"},
    {Ui::StepButton, "Step", "Step"},
    {Ui::Tail, "Tail", "Tail"},
    {Ui::SettingsTitle, "Settings", "設定"},
    {Ui::TimeScaleGroup, "Time Scale", "時刻表示"},
    {Ui::Frames, "1/30sec(Frame)", "1/30sec(フレーム)単位"},
    {Ui::Hundredths, "1/100sec", "1/100sec単位"},
    {Ui::OutputGroup, "Output", "出力"},
    {Ui::Expand, "Expanding <scroll><wipe><blink><wait> to <telop>s",
     "<scroll><wipe><blink><wait>を複数の<telop>に展開する"},
    {Ui::Ok, "OK", "OK"},
    {Ui::Cancel, "Cancel", "ｷｬﾝｾﾙ"},
    {Ui::MovieFilter, "Quvio Files (*.qvz)", "Quvio Files (*.qvz)"},
    {Ui::OutputFilter, "Quvio File (*.qvz)", "Quvio File (*.qvz)"},
    {Ui::MarkupFilter, "Telop Output File (*.cuml)", "Telop Output File (*.cuml)"},
};

struct Message {
  int id;
  const char* en;
  const char* ja;
};

// Only the form's own messages. An id added here takes precedence over the same id in
// CoreMessageText, which is asked last.
const Message kMessages[] = {
    {kMsgPreviewSave, "You must save your edited document before preview.\nSave now?",
     "プレビューの前に編集中のドキュメントを保存する必要があります。\nここで保存しますか?"},
    {kMsgApplyEdit, "Do you apply the modifying caption?", "編集中のテロップテキストを採用しますか?"},
    {kMsgEntryFailed, "Entry failed", "登録できません。IN点OUT点を正しく設定して下さい。"},
    {kMsgImportTitle, "Import QVZ Movie", "インポート対象動画選択"},
    {kMsgOutputTitle, "Output QVZ with Caption", "テロップ動画出力"},
};

}  // namespace

std::string UiText(Ui id, bool english) {
  for (const Pair& p : kUi)
    if (p.id == id) return english ? p.en : p.ja;
  // An Ui value without a row gives an empty text, not an error, so a forgotten row shows up as a
  // blank label.
  return {};
}

std::string MessageString(int id, bool english) {
  for (const Message& m : kMessages)
    if (m.id == id) return vy::utf8ToCp932(english ? m.en : m.ja);
  // The flag is inverted because this function asks for Japanese, not English. Its text is
  // returned without conversion, unlike the table's.
  return CoreMessageText(id, !english);
}

// Being present decides, not the value: a user flag of 0 still hides a machine-wide flag of 1,
// which counts only when the user has none.
bool ChooseEnglish(std::optional<DWORD> userFlag, std::optional<DWORD> machineFlag, const std::string& locale) {
  // The player's rule, with the machine-wide flag behind the user's.
  return plyra::UseEnglish(userFlag ? userFlag : machineFlag, locale);
}

std::string VersionLine() {
  int v[4] = {0, 0, 0, 0};
  std::sscanf(SCRIBLET_VERSION, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]);
  // Four ints of up to 11 characters, three dots and the prefix take at most 52, so 64 is enough.
  char buf[64];
  std::snprintf(buf, sizeof buf, "ver. %d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  return buf;
}

}  // namespace scriblet
