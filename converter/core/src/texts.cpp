#include "kobalt/texts.h"

#include <map>
#include <mutex>

#include "platform/codepage.h"

namespace kobalt {

std::string cp(const std::string& utf8) { return vy::utf8ToCp932(utf8); }

namespace {

const std::map<int, std::string>& table() {
  static const std::map<int, std::string> t = [] {
    const std::map<int, const char*> u8 = {
        {103, "Quvioコンバータ Lite"},
        {105,
         "AVI Files (*.avi; *.wav)|*.avi;*.wav|QuickTime Movies (*.mov)|*.mov|MPEG Files (*.mpg; "
         "*.mpeg; *.mpa; *.mp3; *.mpga)|*.mpg;*.mpeg;*.mpa;*.mp3;*.mpga|Windows Media Files "
         "(*.wmv; *.wma; *.asf)|*.wmv;*.wma;*.asf|All Files (*.*)|*.*||"},
        {106, "Quvio 動画ファイル (*.qvz)|*.qvz||"},
        {107, "Quvioコンバータ Lite  -- 入力ファイルを指定 --"},
        {108, "Quvioコンバータ Lite  -- 出力ファイルを指定 --"},
        {109, "ファイル変換完了"},
        {110, "ファイル変換が完了しました。"},
        {111, "ファイル変換中断"},
        {112, "ファイル変換を中断しました。"},
        {113, "Copyright (C) Zelk. All rights reserved."},
        {114, "作成したファイル名に「S_」を追加しました。"},
        // tooltips, under the ids of their controls
        {1001, "入力ファイルを指定"},
        {1004, "出力ファイル保存先を指定"},
        {1003, "Sサイズ作成時は、ファイル名の頭に「S_」が自動的に付与されます。"},
        {1007, "Ｅメール添付用ファイルを作成（最大20秒、約100kB以下）"},
        {1009,
         "コンテンツ向けダウンロードファイルを作成（ショートストリーミング用より画質・音声とも良好、"
         "最大30秒 約240kB以下）"},
        {1010,
         "コンテンツ向けショートストリーミングファイルを作成（ダウンロード用よりファイルサイズを小さく"
         "抑えます。 最大30秒、約140ｋＢ以下）"},
        {1011, "M/Lサイズ再生対応機種のみ再生可能"},
        {1012, "M/Lサイズ再生対応機種のみ再生可能"},
        {1013, "SサイズはQuvio対応機種共通で再生可能"},
        {1031, "コマ数を多くしたい場合には動き優先を、また、画質を上げたい場合には画質優先を選択"},
        {1034, "音声が不要の場合のみチェック"},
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

const std::string& appTitle() { return loadString(103); }

std::string pathForText(const std::string& path) { return vy::utf8ToCp932(path); }

}  // namespace kobalt
