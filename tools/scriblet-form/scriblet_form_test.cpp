// scriblet-form as a user script: import, two captions, the list, the
// settle question, an output that cannot be written, and the outputs.
#include <gtest/gtest.h>

#include "core_fixtures.h"

namespace {

TEST(ScribletFormTool, ScriptedSession) {
  bwtest::TempDir dir;
  const std::string movie = coretest::makeMovie(dir, "m.qvz", 96, 80, 4.0, true);
  const std::string tool = std::string(VY_BIN_DIR) + "/scriblet-form";
  const std::string q = "'" + dir.path() + "/";
  const bwtest::RunResult r =
      bwtest::run(tool + " import " + q +
                  "m.qvz' in 0 out 60 type Hello select-all blink add in 70 out 100 type Go select-all"
                  " link http://example.com add list pick 0 select type X answer cancel output " +
                  q + "x.cuml'" + " answer no output " + q + "out.cuml' output " + q + "out.qvz' output " + q +
                  "no/such.qvz' state");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("caption: 0 0 60 Hello\ncaption: 1 60 70 \ncaption: 2 70 100 Go\n"), std::string::npos) << r.out;
  // Cancel kept the edit and wrote nothing; No dropped it and wrote both.
  EXPECT_NE(r.out.find("message: 61214 "), std::string::npos);
  EXPECT_EQ(bwtest::run("test -e " + q + "x.cuml'").status, 1);
  EXPECT_NE(r.out.find("message: 61220 File save failed."), std::string::npos) << r.out;
  const auto markup = bwtest::readFile(dir.file("out.cuml"));
  const std::string text(markup.begin(), markup.end());
  EXPECT_NE(text.find(">Hello</telop>"), std::string::npos) << text;
  EXPECT_EQ(text.find("XHello"), std::string::npos) << text;
  EXPECT_NE(text.find("<a href=\"http://example.com\">Go</a>"), std::string::npos) << text;
  EXPECT_EQ(coretest::captionBox(bwtest::readFile(dir.file("out.qvz"))), text);
}

}  // namespace
