/*
 * Checks how phone profiles in INI form turn into PhoneProfile values: defaults, number limits,
 * CP932 texts, paths and audio mode lists. Many cases go through read(), which parses text in
 * memory, while the tests at the end work on a temporary folder and on the profiles in VY_BIN_DIR.
 * The last test follows a profile all the way: its skin file is loaded, outlined and measured with
 * ComputePanelAreas. The tests share no state, so they can run in any order.
 */
#include <plyra/panel_layout.h>
#include <plyra/phone_profile.h>
#include <plyra/skin_image.h>

#include <platform/codepage.h>
#include <platform/private_profile.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using plyra::AudioModeEntry;
using plyra::PhoneProfile;

// The folder only serves as the base for relative paths in the text; nothing is opened there.
// Expected paths below therefore start with /opt/vy.
PhoneProfile read(const std::string& text, const std::string& folder = "/opt/vy") {
  return plyra::ReadPhoneProfile(vy::PrivateProfile::parse(text), folder);
}

TEST(PhoneProfile, MissingFileGivesDefaultsAndBuiltInModes) {
  // The folder part counts even though the file is missing: the default image font path is built
  // from it.
  PhoneProfile p = plyra::ReadPhoneProfile("/nonexistent/folder/zelk.mpf");
  EXPECT_FALSE(p.found);
  EXPECT_EQ(p.description, "(unknown)");
  EXPECT_EQ(p.rotation, 1);
  EXPECT_EQ(p.maxContentSize, 245760);
  EXPECT_EQ(p.skinFile, "");
  EXPECT_FALSE(p.imageWidth);
  EXPECT_FALSE(p.clipRegion);
  EXPECT_EQ(p.lcdWidth, 144);
  EXPECT_EQ(p.lcdHeight, 176);
  // The position is an optional, so this means "not given", which is different from a written 0.
  EXPECT_FALSE(p.lcdPosX);
  EXPECT_EQ(p.pictHeight, 20);
  EXPECT_EQ(p.consoleHeight, 21);
  EXPECT_EQ(p.telopHeight, 35);
  EXPECT_EQ(p.textForm, plyra::TEXTFORM{});
  EXPECT_EQ(p.fontName, vy::utf8ToCp932("ＭＳ ゴシック"));
  EXPECT_EQ(p.imageFontFile, "/nonexistent/folder/qoimg.imf");
  EXPECT_FALSE(p.animate);
  // Stops here on a wrong count, because front() and back() below need a list that is not empty.
  ASSERT_EQ(p.audioModes.size(), 16u);
  EXPECT_EQ(p.audioModes, plyra::BuiltInAudioModes());
  EXPECT_EQ(p.audioModes.front(), (AudioModeEntry{16, 16000, 1}));
  EXPECT_EQ(p.audioModes.back(), (AudioModeEntry{64, 22050, 1}));
}

TEST(PhoneProfile, AudioModes) {
  struct {
    const char* what;
    const char* text;
    // Missing numbers carry over from entry to entry: after 32,22050,2 the value "24" gives
    // 24,22050,2, and "16,16000" then still takes the 2 from the first entry.
    std::vector<AudioModeEntry> expected;
  } cases[] = {
      {"one mode only", "[AudioMode]\nMode00=32,22050,2\n", {{32, 22050, 2}}},
      {"a comment after the last number", "[AudioMode]\nMode00=64,22050,2 ; stereo\n", {{64, 22050, 2}}},
      {"blanks inside", "[AudioMode]\nMode00= 48 , 22050 , 1\n", {{48, 22050, 1}}},
      {"missing numbers keep the previous entry's",
       "[AudioMode]\nMode00=32,22050,2\nMode01=24\nMode02=16,16000\n",
       {{32, 22050, 2}, {24, 22050, 2}, {16, 16000, 2}}},
      {"further numbers ignored", "[AudioMode]\nMode00=32,22050,2,99\n", {{32, 22050, 2}}},
      {"reading stops at the first missing key",
       "[AudioMode]\nMode00=32,22050,2\nMode02=16,16000,1\n",
       {{32, 22050, 2}}},
      {"a first entry of 0 kbps takes the built-in list", "[AudioMode]\nMode00=0,22050,2\n",
       plyra::BuiltInAudioModes()},
      {"an empty first value takes the built-in list", "[AudioMode]\nMode00=\nMode01=32,22050,2\n",
       plyra::BuiltInAudioModes()},
      {"the first of two Mode00 keys", "[AudioMode]\nMode00=32,22050,2\nmode00=16,16000,1\n", {{32, 22050, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.text).audioModes, c.expected);
  }
  std::string all = "[AudioMode]\n";
  // Makes two-digit keys such as Mode07 and Mode42; from 100 on the names grow to Mode100 and are
  // not read, so 120 keys give 100 entries.
  for (int i = 0; i < 120; ++i)
    all += "Mode" + std::to_string(i < 10 ? 0 : i / 10) + std::to_string(i % 10) + "=8,8000,1\n";
  EXPECT_EQ(read(all).audioModes.size(), 100u);  // Mode00..Mode99

  PhoneProfile p = read("[AudioMode]\nMode00=32,22050,2\n");
  EXPECT_TRUE(plyra::PlaysAudioMode(p, 32, 22050, 2));
  // All three numbers have to match: the same mode with one channel instead of two is not played.
  EXPECT_FALSE(plyra::PlaysAudioMode(p, 32, 22050, 1));
}

TEST(PhoneProfile, IntegersStayInRange) {
  struct {
    const char* what;
    const char* text;
    // A posX of -1 stands for "no position". The row "not a number" shows that unreadable text
    // ends up like a written 0: Width=wide gives 1, not the default 144.
    int lcdWidth, posX, pictHeight, columns;
  } cases[] = {
      {"as written", "[LCD]\nWidth=120\nPosX=30\nPictHeight=10\n[Telop]\nColumns=16\n", 120, 30, 10, 16},
      {"negatives take the defaults", "[LCD]\nWidth=-5\nPosX=-3\nPictHeight=-1\n[Telop]\nColumns=-20\n", 144, -1, 20,
       20},
      {"too large", "[LCD]\nWidth=100000\nPosX=99999\nPictHeight=5000\n[Telop]\nColumns=9999999\n", 4096, 4096, 4096,
       4096},
      {"zero sizes become 1, zero places stay", "[LCD]\nWidth=0\nPosX=0\nPictHeight=0\n[Telop]\nColumns=0\n", 1, 0, 0,
       1},
      {"not a number", "[LCD]\nWidth=wide\n", 1, -1, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneProfile p = read(c.text);
    EXPECT_EQ(p.lcdWidth, c.lcdWidth);
    EXPECT_EQ(p.lcdPosX.value_or(-1), c.posX);
    EXPECT_EQ(p.pictHeight, c.pictHeight);
    EXPECT_EQ(p.textForm.Columns, c.columns);
  }
  // Negatives are not treated alike: the content size falls back to its default and the image
  // width counts as not given, but the rotation is kept as written.
  PhoneProfile p = read("[Spec]\nMaxContentSize=-1\nRotation=-1\n[Image]\nWidth=-4\n");
  EXPECT_EQ(p.maxContentSize, 245760);
  EXPECT_EQ(p.rotation, -1);  // any value but 0 and 1 turns counter-clockwise
  EXPECT_FALSE(p.imageWidth);
  // The pitches follow the font size unless set.
  p = read("[Telop]\nFontWidth=8\nFontHeight=16\nRowPitch=18\n");
  // The third number, 8, comes from FontWidth as no key sets that pitch; the fourth is the written
  // 18 rather than the font height of 16.
  EXPECT_EQ(p.textForm, (plyra::TEXTFORM{8, 16, 8, 18, 2, 2, 20, 2}));
}

TEST(PhoneProfile, TextsAndPaths) {
  const std::string sjisDesc = vy::utf8ToCp932("ゼルク　ＺＫ２０１");
  // 表 is 0x95 0x5C in CP932: its second byte is a backslash that is no separator.
  const std::string hyo = vy::utf8ToCp932("表");
  // The path check below proves something only if this character really ends in a backslash byte.
  ASSERT_EQ(hyo, "\x95\x5C");
  // Mixes what a profile may hold: CRLF line ends, comments after a tab or a blank, backslash
  // paths, a quoted font name and a key with an empty value.
  PhoneProfile p = read("[Spec]\r\nDescription=" + sjisDesc +
                        "\t; the model\r\n"
                        "[Image]\r\nFile=skins\\" +
                        hyo +
                        "\\zk201.bmp ; picture\r\n"
                        "LinkImage=/usr/share/link.bmp\r\nClipRegion=1\r\n"
                        "[Telop]\r\nFontName=\"Noto Sans Mono CJK JP\"\r\nImageFontFile=\r\n");
  EXPECT_EQ(p.description, sjisDesc);
  // Separators become slashes but the second byte of the character stays. A plain byte-by-byte
  // replacement would turn 0x5C into 0x2F and name another folder.
  EXPECT_EQ(p.skinFile, "/opt/vy/skins/" + hyo + "/zk201.bmp");
  EXPECT_EQ(p.linkImage, "/usr/share/link.bmp");
  EXPECT_TRUE(p.clipRegion);
  EXPECT_EQ(p.fontName, "Noto Sans Mono CJK JP");
  // A key that is present but empty switches the image font off, while a missing profile gives the
  // default file name.
  EXPECT_EQ(p.imageFontFile, "");

  // The model name keeps whole characters within 63 bytes.
  std::string longName;
  for (int i = 0; i < 40; ++i) longName += hyo;
  p = read("[Spec]\nDescription=x" + longName + "\n");
  // The text has 81 bytes, x and 40 characters of two bytes. The 63 that stay are x and 31 whole
  // characters: 1 + 31 * 2.
  EXPECT_EQ(p.description, "x" + longName.substr(0, 62));

  struct {
    const char* folder;
    const char* value;
    const char* expected;
  } paths[] = {
      {"/a/b", "skin.bmp", "/a/b/skin.bmp"},
      {"/a/b/", "sub\\skin.bmp", "/a/b/sub/skin.bmp"},
      {"/a/b", "/abs/skin.bmp", "/abs/skin.bmp"},
      {"/a/b", "\\abs\\skin.bmp", "/abs/skin.bmp"},
      {"/a/b", "", ""},
  };
  // A leading slash of either kind makes the folder drop out, a folder's own trailing slash is not
  // doubled, and an empty value stays empty instead of naming the folder.
  for (const auto& c : paths) EXPECT_EQ(plyra::ProfilePath(c.folder, c.value), c.expected) << c.value;
  EXPECT_EQ(plyra::CutAtCommentOrTab("name\tcomment;x"), "name");
  EXPECT_EQ(plyra::CutAtCommentOrTab("name;x\ty"), "name");
}

}  // namespace

namespace {

TEST(PhoneProfile, StartProfileAndTheProfileCommand) {
  const std::string bin = VY_BIN_DIR;
  EXPECT_EQ(plyra::StartProfilePath(bin + "/zb90.mpf", bin), bin + "/zb90.mpf");
  // A path that does not exist is replaced by zelk.mpf in the given folder, just as an empty one
  // is.
  EXPECT_EQ(plyra::StartProfilePath(bin + "/gone.mpf", bin), bin + "/zelk.mpf");
  EXPECT_EQ(plyra::StartProfilePath("", bin), bin + "/zelk.mpf");
  EXPECT_TRUE(plyra::FolderHasPhoneProfiles(bin));

  // mkdtemp writes the unique ending into this array, so it must be writable and not a string
  // literal.
  char tmpl[] = "/tmp/plyra-mpf-XXXXXX";
  const char* made = mkdtemp(tmpl);
  ASSERT_TRUE(made);
  const std::string dir = made;
  EXPECT_FALSE(plyra::FolderHasPhoneProfiles(dir));
  std::filesystem::create_directory(dir + "/folder.mpf");  // a folder is no profile
  { std::ofstream(dir + "/x.mpfx") << ""; }
  // The extension has to match to its end, so x.mpfx does not count. The braces around each stream
  // close the file before the folder is searched.
  EXPECT_FALSE(plyra::FolderHasPhoneProfiles(dir));
  { std::ofstream(dir + "/PHONE.MPF") << "[Spec]\n"; }
  // Upper case in the extension is accepted.
  EXPECT_TRUE(plyra::FolderHasPhoneProfiles(dir));
  EXPECT_FALSE(plyra::FolderHasPhoneProfiles(dir + "/missing"));
  std::filesystem::remove_all(dir);
}

// The profiles beside the programs: their skins load, have an outline, and
// hold their screens.
TEST(PhoneProfile, ShippedProfilesAndSkins) {
  struct {
    const char* file;
    const char* description;
    int rotation;
    bool skin;
  } cases[] = {
      {"zelk.mpf", "Zelk ZK201", 1, true},
      {"zb90.mpf", "Zelk ZB90", 0, true},
      {"plain.mpf", "Plain screen", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    PhoneProfile p = plyra::ReadPhoneProfile(std::string(VY_BIN_DIR) + "/" + c.file);
    EXPECT_TRUE(p.found);
    EXPECT_EQ(p.description, c.description);
    EXPECT_EQ(p.rotation, c.rotation);
    EXPECT_EQ(!p.skinFile.empty(), c.skin);
    if (!c.skin) continue;
    std::string error;
    auto img = plyra::LoadBmpFile(p.skinFile, &error);
    ASSERT_TRUE(img) << p.skinFile << ": " << error;
    // A skin without a shape, or with an outline that is too long, gives an empty list and would
    // fail here.
    EXPECT_GT(plyra::TraceSkinContour(*img).size(), 100u);
    auto a = plyra::ComputePanelAreas(p, std::make_pair(img->width, img->height));
    EXPECT_GE(a.lcd.left, 0);
    EXPECT_LE(a.lcd.right, img->width);
    EXPECT_LE(a.lcd.bottom, img->height);
  }
  PhoneProfile zb90 = plyra::ReadPhoneProfile(std::string(VY_BIN_DIR) + "/zb90.mpf");
  // A profile's own list replaces the built-in one as a whole; the two are not merged.
  EXPECT_EQ(zb90.audioModes, (std::vector<AudioModeEntry>{{32, 22050, 1}, {48, 22050, 1}, {64, 22050, 2}}));
}

}  // namespace
