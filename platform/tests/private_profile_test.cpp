#include <platform/codepage.h>
#include <platform/private_profile.h>
#include <vytest/temp_folder.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

using vy::PrivateProfile;

struct Lookup {
  const char* what;
  std::string file;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

TEST(PrivateProfile, LookupRules) {
  const std::string crlf = "[Spec]\r\nDescription=Crlf phone\r\nRotation=0\r\n";
  const std::string cp932Desc = vy::utf8ToCp932("ＺＥＬＫ携帯 表示");
  const Lookup cases[] = {
      {"plain", "[Spec]\nRotation=1\n", "Spec", "Rotation", "1"},
      {"section and key ignore case", "[sPeC]\nrOtAtIoN=2\n", "SPEC", "rotation", "2"},
      {"missing key", "[Spec]\nRotation=1\n", "Spec", "Other", std::nullopt},
      {"missing section", "[Spec]\nRotation=1\n", "LCD", "Rotation", std::nullopt},
      {"blanks around name and value", "  [ Spec ]  \n \t Rotation \t=  7 \t\n", "Spec", "Rotation", "7"},
      {"CRLF lines", crlf, "Spec", "Description", "Crlf phone"},
      {"CRLF last key", crlf, "Spec", "Rotation", "0"},
      {"comment lines", "[Spec]\n;Rotation=5\n  ; Rotation=6\nRotation=1\n", "Spec", "Rotation", "1"},
      {"a ';' inside a value stays", "[AudioMode]\nMode00=64,22050,2 ; stereo\n", "AudioMode", "Mode00",
       "64,22050,2 ; stereo"},
      {"first of two keys wins", "[Spec]\nRotation=1\nROTATION=0\n", "Spec", "Rotation", "1"},
      {"first of two sections wins", "[Spec]\nA=1\n[LCD]\nB=2\n[spec]\nA=3\nC=4\n", "Spec", "A", "1"},
      {"keys of a repeated section are not looked at", "[Spec]\nA=1\n[Spec]\nC=4\n", "Spec", "C", std::nullopt},
      {"double quotes stripped once", "[Image]\nFile=\"\"skin.bmp\"\"\n", "Image", "File", "\"skin.bmp\""},
      {"single quotes stripped", "[Image]\nFile='my skin.bmp'\n", "Image", "File", "my skin.bmp"},
      {"unmatched quote kept", "[Image]\nFile=\"skin.bmp\n", "Image", "File", "\"skin.bmp"},
      {"mixed quotes kept", "[Image]\nFile=\"skin.bmp'\n", "Image", "File", "\"skin.bmp'"},
      {"empty value", "[Image]\nFile=\n", "Image", "File", ""},
      {"first '=' splits", "[Spec]\nDescription=a=b\n", "Spec", "Description", "a=b"},
      {"no final line end", "[Spec]\nRotation=3", "Spec", "Rotation", "3"},
      {"keys before any section belong to none", "Rotation=9\n[Spec]\n", "Spec", "Rotation", std::nullopt},
      {"CP932 description kept byte for byte", "[Spec]\r\nDescription=" + cp932Desc + "\r\n", "Spec", "Description",
       cp932Desc},
      // 0x95 0x5D is one CP932 character whose second byte is ']'.
      {"a trail byte does not close a section", "[a\x95]b]\nK=1\n", "a\x95]b", "K", "1"},
      {"unclosed header opens nothing", "[Spec]\nA=1\n[Broken\nA=2\n", "Spec", "A", "1"},
  };
  for (const Lookup& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PrivateProfile::parse(c.file).value(c.section, c.key), c.expected);
  }
}

TEST(PrivateProfile, Integers) {
  auto p = PrivateProfile::parse(
      "[N]\nplain=42\nneg=-7\nplus=+5\ntail=64,22050\nblank=\nword=abc\nhuge=99999999999999999999999\n");
  struct {
    const char* key;
    long expected;
  } cases[] = {{"plain", 42}, {"neg", -7}, {"plus", 5}, {"tail", 64}, {"blank", 0}, {"word", 0}, {"missing", 11}};
  for (const auto& c : cases) EXPECT_EQ(p.getInt("N", c.key, 11), c.expected) << c.key;
  EXPECT_GT(p.getInt("N", "huge", 0), 0);  // saturates, never wraps negative
  EXPECT_EQ(p.getString("N", "missing", "dflt"), "dflt");
}

TEST(PrivateProfile, MissingFileIsEmpty) {
  bool found = true;
  auto p = PrivateProfile::load("/nonexistent/zelk.mpf", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(p.getInt("Spec", "Rotation", 1), 1);

  std::string path = vytest::TempRoot() + "/vy-profile-XXXXXX";
  char* name = path.data();
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  { std::ofstream(name, std::ios::binary) << "[Spec]\r\nRotation=0\r\n"; }
  auto q = PrivateProfile::load(name, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(q.getInt("Spec", "Rotation", 1), 0);
  std::remove(name);
}

}  // namespace
