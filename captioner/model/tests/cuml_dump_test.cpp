/*
 * Runs the built cuml-dump program through a shell and judges it by exit code and printed output.
 * The same temporary file holds first a whole document, which is dumped and written back, then one
 * that stops inside a caption and must fail.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string RunDump(const std::string& args, int* rc) {
  std::string out;
  FILE* p = popen((std::string(VY_BIN_DIR) + "/cuml-dump " + args + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives a wait status, not an exit code; a process that did not exit normally becomes -1.
  int status = pclose(p);
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(CumlDump, PrintsCaptionsAndWritesThemBack) {
  std::string path = testing::TempDir() + "cuml_dump_test.qvl";
  // The unnamed stream closes at the end of this statement, so the bytes are written before the
  // program opens the file.
  std::ofstream(path, std::ios::binary)
      << "<src file=\"clip.att\"/>\n<document mode=\"light\"/>\n"
         "<cuml><head><layout><region background-color=\"#000000\"></region></layout></head><body>"
         "<telop begin=\"1000\" end=\"2000\"><font color=\"#ff0000\">a\x82\xa0<blink hide-dur=\"500\">b</blink>"
         "</font></telop></body></cuml>";
  int rc = 0;
  std::string out = RunDump("--write document " + path, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("source \"clip.att\""), std::string::npos) << out;
  EXPECT_NE(out.find("caption 1: frames 30-60 (1000-2000 ms)"), std::string::npos) << out;
  // CP932 82 A0 comes out as UTF-8 E3 81 82; the literal is split so that b is not taken as a hex
  // digit.
  EXPECT_NE(out.find("text \"a\xe3\x81\x82"
                     "b\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("blink r-begin 0 r-end -1 display-dur 1000 hide-dur 500"), std::string::npos) << out;
  EXPECT_NE(out.find("<telop begin=\"1000\" end=\"2000\"><font color=\"#ff0000\">a\x82\xa0<blink hide-dur=\"500\">"
                     "b</blink></font></telop>"),
            std::string::npos)
      << out;

  std::ofstream(path, std::ios::binary) << "<cuml><head></head><body><telop>cut";
  out = RunDump(path, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("ends before the closing body tag"), std::string::npos) << out;
  std::remove(path.c_str());
}

}  // namespace
