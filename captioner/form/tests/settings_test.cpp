// The editor's start-up rules: the language, the command line, the
// settings and the recent projects.
#include <gtest/gtest.h>

#include "scriblet/editor_settings.h"
#include "scriblet/form_texts.h"
#include "test_util.h"

using namespace scriblet;

// A stored 1 forces English, while a stored 0 leaves the choice to the locale: 0 with "de_DE"
// still gives English. The user's 0 also hides the machine's 1, so "ja_JP" then gives Japanese.
TEST(EditorStartup, LanguageTable) {
  struct Case {
    std::optional<DWORD> user, machine;
    const char* locale;
    bool english;
  } cases[] = {
      {std::nullopt, std::nullopt, "ja_JP.UTF-8", false},
      {std::nullopt, std::nullopt, "en_US.UTF-8", true},
      {std::nullopt, std::nullopt, "C", true},
      {1, std::nullopt, "ja_JP.UTF-8", true},
      {std::nullopt, 1, "ja_JP", true},
      {0, 1, "ja_JP", false},  // the user's value comes first
      {0, std::nullopt, "de_DE", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseEnglish(c.user, c.machine, c.locale), c.english) << c.locale;
  EXPECT_EQ(UiText(Ui::FileMenu, true), "&File");
  EXPECT_EQ(UiText(Ui::FileMenu, false), "ファイル(&F)");
  // Searching back from position 0 can match only at the start, so the version number itself stays
  // free to change.
  EXPECT_EQ(VersionLine().rfind("ver. ", 0), 0u);
}

TEST(EditorStartup, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* file;
  } cases[] = {
      {{"/q"}, ""},
      {{"-q"}, ""},
      {{"/q", "a.qvl"}, "a.qvl"},
      {{"a.qvl"}, "a.qvl"},
      {{"/home/u/my a.qvl", "/q"}, "/home/u/my a.qvl"},
      {{"-q", "b.qvl", "c.qvl"}, "b.qvl"},
      {{}, ""},
  };
  // The first argument that is not the q switch wins, wherever the switch stands. A leading slash
  // alone does not make a switch, as the absolute path shows.
  for (const Case& c : cases) EXPECT_EQ(ProjectOnCommandLine(c.args), c.file);
}

TEST(EditorStartup, SettingsRoundTripAndDefaults) {
  bwtest::TempDir dir;
  vy::Registry user(dir.file("user.ini")), machine(dir.file("machine.ini"));
  EditorSettings s = ReadEditorSettings(user, &machine, "ja_JP.UTF-8");
  EXPECT_FALSE(s.english);
  EXPECT_TRUE(s.transtags);
  EXPECT_EQ(s.timeScale, 0);
  EXPECT_FALSE(s.exSetting);
  EXPECT_EQ(s.textColour, 0xFFFFFF);
  // The user has no English value yet, so the machine's 1 overrides the Japanese locale in the
  // second read.
  ASSERT_TRUE(machine.setDword("", "English", 1));
  ASSERT_TRUE(WriteDialogSettings(user, false, 1));
  ASSERT_TRUE(WriteTextColour(user, 0x00FF00));
  ASSERT_TRUE(user.setDword(kEditorSection, "ExSetting", 1));
  s = ReadEditorSettings(user, &machine, "ja_JP.UTF-8");
  EXPECT_TRUE(s.english);
  EXPECT_FALSE(s.transtags);
  EXPECT_EQ(s.timeScale, 1);
  EXPECT_TRUE(s.exSetting);
  EXPECT_EQ(s.textColour, 0x00FF00);
  // Reads the raw value, so renaming the key fails here even if reader and writer still agree.
  EXPECT_EQ(user.getDword(kEditorSection, "Settings\\Transtags"), 0u);

  // The newest comes first and four are kept: "/a.qvl" drops out, and the repeated "/b.qvl" moves
  // to the front instead of appearing twice.
  for (const char* p : {"/a.qvl", "/b.qvl", "/c.qvl", "/d.qvl", "/e.qvl", "/b.qvl"}) AddRecentProject(user, p);
  EXPECT_EQ(RecentProjects(user), (std::vector<std::string>{"/b.qvl", "/e.qvl", "/d.qvl", "/c.qvl"}));
}
