#include "kobalt/texts.h"

#include <map>
#include <mutex>

#include "kobalt/ids.h"
#include "platform/codepage.h"

namespace kobalt {

std::string cp(const std::string& utf8) { return vy::utf8ToCp932(utf8); }

namespace {

const std::map<int, std::string>& table() {
  static const std::map<int, std::string> t = [] {
    const std::map<int, const char*> u8 = {
        {IDS_APP_TITLE, "Quvioコンバータ Lite"},
        {IDS_INPUT_FILTER,
         "AVI Files (*.avi; *.wav)|*.avi;*.wav|QuickTime Movies (*.mov)|*.mov|MPEG Files (*.mpg; "
         "*.mpeg; *.mpa; *.mp3; *.mpga)|*.mpg;*.mpeg;*.mpa;*.mp3;*.mpga|Windows Media Files "
         "(*.wmv; *.wma; *.asf)|*.wmv;*.wma;*.asf|All Files (*.*)|*.*||"},
        {IDS_OUTPUT_FILTER, "Quvio 動画ファイル (*.qvz)|*.qvz||"},
        {IDS_INPUT_DIALOG_TITLE, "Quvioコンバータ Lite  -- 入力ファイルを指定 --"},
        {IDS_OUTPUT_DIALOG_TITLE, "Quvioコンバータ Lite  -- 出力ファイルを指定 --"},
        {IDS_DONE_STATUS, "ファイル変換完了"},
        {IDS_DONE_MESSAGE, "ファイル変換が完了しました。"},
        {IDS_STOPPED_STATUS, "ファイル変換中断"},
        {IDS_STOPPED_MESSAGE, "ファイル変換を中断しました。"},
        {IDS_COPYRIGHT, "Copyright (C) Zelk. All rights reserved."},
        {IDS_PREFIX_ADDED, "作成したファイル名に「S_」を追加しました。"},
        // tooltips, under the ids of their controls
        {IDC_BROWSE_INPUT, "入力ファイルを指定"},
        {IDC_BROWSE_OUTPUT, "出力ファイル保存先を指定"},
        {IDC_OUTPUT, "Sサイズ作成時は、ファイル名の頭に「S_」が自動的に付与されます。"},
        {IDC_MAIL, "Ｅメール添付用ファイルを作成（最大20秒、約100kB以下）"},
        {IDC_DOWNLOAD,
         "コンテンツ向けダウンロードファイルを作成（ショートストリーミング用より画質・音声とも良好、"
         "最大30秒 約240kB以下）"},
        {IDC_STREAMING,
         "コンテンツ向けショートストリーミングファイルを作成（ダウンロード用よりファイルサイズを小さく"
         "抑えます。 最大30秒、約140ｋＢ以下）"},
        {IDC_SIZE_M, "M/Lサイズ再生対応機種のみ再生可能"},
        {IDC_SIZE_L, "M/Lサイズ再生対応機種のみ再生可能"},
        {IDC_SIZE_S, "SサイズはQuvio対応機種共通で再生可能"},
        {IDC_QUALITY,
         "コマ数を多くしたい場合には動き優先を、また、画質を上げたい場合には画質優先を選択"},
        {IDC_NOSOUND, "音声が不要の場合のみチェック"},
    };
    std::map<int, std::string> out;
    for (const auto& [id, text] : u8) out[id] = vy::utf8ToCp932(text);
    return out;
  }();
  return t;
}

}  // namespace

const std::string& loadString(int id) {
  static const std::string empty;
  auto it = table().find(id);
  return it == table().end() ? empty : it->second;
}

const std::string& appTitle() { return loadString(IDS_APP_TITLE); }

std::string pathForText(const std::string& path) { return vy::utf8ToCp932(path); }

}  // namespace kobalt
