// The project document: the bytes a save writes, the copy of the movie
// beside the project, how src values are found again, and loads of
// truncated and Windows-written projects.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core_fixtures.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "scriblet/caption_output.h"
#include "scriblet/document.h"
#include "scriblet/markup.h"

using namespace bwtest;
using namespace scriblet;

namespace {

// Reads the raw bytes with no line-end conversion, so comparisons with it are exact to the byte.
std::string text(const std::string& path) {
  const Bytes b = readFile(path);
  return std::string(b.begin(), b.end());
}
void put(const std::string& path, const std::string& s) { writeFile(path, Bytes(s.begin(), s.end())); }

// Records what the document tells and asks its user. The callbacks hold a pointer to this object,
// so a Host has to outlive the document made with it; the tests declare it first for that reason.
struct Host {
  std::vector<int> messages;
  std::vector<std::string> questions;
  bool answer = true;
  DocumentHost make() {
    DocumentHost h;
    h.message = [this](int id) { messages.push_back(id); };
    // Errors share the list with questions, marked by a prefix, so a test that counts questions
    // also notices an unexpected error.
    h.error = [this](const std::string& t) { questions.push_back("error: " + t); };
    h.ask = [this](const std::string& q) {
      questions.push_back(q);
      return answer;
    };
    return h;
  }
};

// One caption without a font element: whatever font a saved project shows was added by the
// document.
const std::string kBody =
    "<cuml><head><layout><region background-color=\"#000000\"/></layout></head><body>"
    "<telop begin=\"0\" end=\"1000\">hello</telop></body></cuml>";

// Each test gets its own folder holding a one-second movie without sound, so file names can be
// reused between tests. A skip in SetUp also skips the test's body.
class Document : public testing::Test {
protected:
  void SetUp() override {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
    movie_ = coretest::makeMovie(dir_, "clip.qvz", 96, 80, 1, false);
  }
  TempDir dir_;
  std::string movie_;
};

TEST_F(Document, SaveWritesTheProjectAndCopiesTheMovieBesideIt) {
  Host host;
  CSublinoDoc doc(nullptr, host.make());
  ASSERT_TRUE(doc.OpenSourceMovie(movie_, nullptr, true));
  EXPECT_TRUE(doc.CopySource());  // untitled: the copy waits for the first save
  const std::string project = dir_.file("a.qvl");
  // The src is a bare file name, which has to be found in the project's own folder for the load to
  // give movie_.
  put(dir_.file("load.qvl"), "<src file=\"clip.qvz\"/>" + kBody);
  ASSERT_TRUE(doc.OnOpenDocument(dir_.file("load.qvl")));
  ASSERT_EQ(doc.SourcePath(), movie_);
  ASSERT_TRUE(doc.OnSaveDocument(project));
  // The save writes more than was loaded: a mode line, a closing region tag and a font element in
  // white, the opposite of the black background.
  EXPECT_EQ(text(project),
            "<src file=\"a.att\"/>\n<document mode=\"light\"/>\n"
            "<cuml><head><layout><region background-color=\"#000000\"></region></layout></head><body>"
            "<telop begin=\"0\" end=\"1000\"><font color=\"#ffffff\">hello</font></telop>"
            "</body></cuml>");
  EXPECT_EQ(readFile(dir_.file("a.att")), readFile(movie_));
  // After the copy the document works from a.att and no longer from the movie it was opened with.
  EXPECT_EQ(doc.SourcePath(), dir_.file("a.att"));
  EXPECT_EQ(doc.TextColour(), kNoColour);

  // Saved again: the same bytes, no copy.
  ::unlink(movie_.c_str());
  // The first movie is gone by now, so this save and the later ones can rest only on a.att.
  const std::string before = text(project);
  ASSERT_TRUE(doc.OnSaveDocument(project));
  EXPECT_EQ(text(project), before);

  // Under a new name in another folder: copied again under that name.
  ASSERT_EQ(::mkdir(dir_.file("sub").c_str(), 0700), 0);
  ASSERT_TRUE(doc.OnSaveDocument(dir_.file("sub/b.qvl")));
  EXPECT_EQ(readFile(dir_.file("sub/b.att")), readFile(dir_.file("a.att")));
  // 23 characters cover the whole 19-character src element, the line end and the start of the next
  // element.
  EXPECT_EQ(text(dir_.file("sub/b.qvl")).substr(0, 23), "<src file=\"b.att\"/>\n<do");

  // A project named .att never has the movie copied over itself.
  ASSERT_TRUE(doc.OnSaveDocument(dir_.file("c.att")));
  EXPECT_EQ(text(dir_.file("c.att")).substr(0, 5), "<src ");
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(Document, AnExistingDifferentAttIsReplacedOnlyWhenTheUserSaysSo) {
  Host host;
  host.answer = false;
  CSublinoDoc doc(nullptr, host.make());
  ASSERT_TRUE(doc.OpenSourceMovie(movie_, nullptr, false));
  put(dir_.file("p.att"), "other");
  // A refusal does not fail the save: the other file keeps its bytes, and the project names the
  // movie where it already is.
  ASSERT_TRUE(doc.OnSaveDocument(dir_.file("p.qvl")));
  EXPECT_EQ(text(dir_.file("p.att")), "other");
  EXPECT_EQ(host.questions.size(), 1u);
  EXPECT_EQ(text(dir_.file("p.qvl")).substr(0, 22), "<src file=\"clip.qvz\"/>");
}

TEST_F(Document, AFailedSaveLeavesTheOldProject) {
  Host host;
  CSublinoDoc doc(nullptr, host.make());
  ASSERT_TRUE(doc.OpenSourceMovie(movie_, nullptr, false));
  // A name so long that no temporary file can be made beside it.
  const std::string project = dir_.file(std::string(250, 'p') + ".att");
  put(project, "old project");
  EXPECT_FALSE(doc.OnSaveDocument(project));
  EXPECT_EQ(text(project), "old project");
  // The failure arrives through the error callback, which Host files among the questions.
  ASSERT_EQ(host.questions.size(), 1u);
  EXPECT_NE(host.questions[0].find("could not be saved"), std::string::npos);
  // ls -A lists dot files too, so a hidden temporary file would raise the count to 4. Only the
  // exact name .vy-owner is left out.
  RunResult ls = run("ls -A '" + dir_.path() + "' | grep -vx '.vy-owner' | wc -l");
  EXPECT_EQ(ls.out, "3\n");  // the movie, its stream and the old project: no temporary file left
}

TEST_F(Document, SourceValuesAreFoundAgain) {
  const std::string p = dir_.file("x.qvl");
  struct {
    std::string value, want;
  } cases[] = {
      {"clip.qvz", movie_},
      {"C:\\Movies\\clip.qvz", movie_},         // a Windows path: by its name beside the project
      {"\\\\server\\share\\clip.qvz", movie_},  // the same for a network path
      {movie_, movie_},
      {"sub\\m.qvz", dir_.file("sub/m.qvz")},
      {"a&quot;b&gt;.qvz", dir_.file("a\"b>.qvz")},
  };
  // Nothing is created for the sub and quoted names, so they must resolve without a file being
  // there. Entities are decoded on the way: a&quot;b&gt;.qvz becomes a"b>.qvz.
  for (const auto& c : cases) EXPECT_EQ(ResolveProjectSource(p, c.value), c.want) << c.value;
  // The way back: a movie below the project's folder is written relative to it with backslashes,
  // and markup characters in its name are escaped.
  EXPECT_EQ(ProjectSourceValue(p, dir_.file("sub/m.qvz")), "sub\\m.qvz");
  EXPECT_EQ(ProjectSourceValue(p, dir_.file("a\"b>&.qvz")), "a&quot;b&gt;&amp;.qvz");
  // A folder whose name only starts like the project's is not below it.
  EXPECT_EQ(ProjectSourceValue(dir_.file("ab/x.qvl"), dir_.file("abc/m.qvz")), dir_.file("abc/m.qvz"));
  // The dot in the folder name a.b must not be taken for the start of an extension.
  EXPECT_EQ(ReplaceExtension("/a.b/c", ".att"), "/a.b/c.att");
  EXPECT_EQ(ReplaceExtension("/a/c.qvl", ".tmp"), "/a/c.tmp");
}

TEST_F(Document, TruncatedProjectGivesInvalidFile) {
  Host host;
  CSublinoDoc doc(nullptr, host.make());
  const std::string full = "<src file=\"clip.qvz\"/>\n<document mode=\"light\"/>\n" + kBody;
  // The closing tags take 22 characters, so cutting 20 leaves the file ending in the "</" of the
  // telop's end tag. The caption's text is whole, but no element is closed.
  put(dir_.file("t.qvl"), full.substr(0, full.size() - 20));
  EXPECT_FALSE(doc.OnOpenDocument(dir_.file("t.qvl")));
  EXPECT_EQ(host.messages, std::vector<int>{kMsgInvalidFile});
  // A failed load must leave neither the captions read before the cut nor the movie named by the
  // intact src line.
  EXPECT_EQ(doc.Captions().TextCount(), 0);
  EXPECT_EQ(doc.Video(), nullptr);
  // A missing file fails as well. The messages were compared before this call, so the test does
  // not settle what it reports.
  EXPECT_FALSE(doc.OnOpenDocument(dir_.file("none.qvl")));
}

TEST_F(Document, AWindowsWrittenProjectLoadsAndSavesBack) {
  // CP932 text, CRLF line ends, a drive-letter src and no font element.
  const std::string jp = vy::utf8ToCp932("字幕");
  const std::string win =
      "<src file=\"D:\\work\\clip.qvz\"/>\r\n<document mode=\"full\"/>\r\n"
      "<cuml><head><layout><region background-color=\"#000000\"/></layout></head><body>"
      "<telop begin=\"0\" end=\"1000\">" +
      jp + "</telop></body></cuml>\r\n";
  put(dir_.file("w.qvl"), win);
  Host host;
  CSublinoDoc doc(nullptr, host.make());
  ASSERT_TRUE(doc.OnOpenDocument(dir_.file("w.qvl")));
  EXPECT_EQ(doc.SourcePath(), movie_);
  EXPECT_EQ(doc.TextColour(), 0xFFFFFF);  // the background's opposite
  ASSERT_TRUE(doc.OnSaveDocument(dir_.file("w.qvl")));
  // The project is saved under its own name, so the movie is not copied and src becomes the plain
  // name clip.qvz. The line ends turn into single line feeds and the mode into light, while the
  // caption keeps its CP932 bytes.
  EXPECT_EQ(text(dir_.file("w.qvl")),
            "<src file=\"clip.qvz\"/>\n<document mode=\"light\"/>\n"
            "<cuml><head><layout><region background-color=\"#000000\"></region></layout></head><body>"
            "<telop begin=\"0\" end=\"1000\"><font color=\"#ffffff\">" +
                jp + "</font></telop></body></cuml>");
  // Without region and font: white background, black text.
  put(dir_.file("n.qvl"), "<src file=\"clip.qvz\"/><cuml><head></head><body></body></cuml>");
  // The same document is used again, so the black background of the project before must not
  // linger.
  ASSERT_TRUE(doc.OnOpenDocument(dir_.file("n.qvl")));
  EXPECT_EQ(doc.Background(), 0xFFFFFF);
  EXPECT_EQ(doc.TextColour(), 0);
}

TEST_F(Document, OutputsCarryTheMarkup) {
  CSublinoDoc doc;
  put(dir_.file("o.qvl"), "<src file=\"clip.qvz\"/>" + kBody);
  ASSERT_TRUE(doc.OnOpenDocument(dir_.file("o.qvl")));
  ASSERT_EQ(doc.WriteMarkupFile(dir_.file("o.cuml")), 0);
  ASSERT_EQ(doc.WriteMovieWithCaptions(dir_.file("o.qvz")), kOutputOk);
  const std::string markup = text(dir_.file("o.cuml"));
  EXPECT_NE(markup.find("hello"), std::string::npos);
  const std::string movie = text(dir_.file("o.qvz"));
  // The movie has to hold the markup file's text byte for byte, so both outputs must come out
  // alike.
  EXPECT_NE(movie.find(markup), std::string::npos);
  EXPECT_EQ(doc.PreviewPath(), dir_.file("o.tmp"));

  // The stills are the pictures at the caption's begin and end.
  ASSERT_EQ(doc.ApplyMetricsToAll(45, 37, 8, 16, 20, 2), 1);
  CCaptionText* c = doc.Captions().GetAt(0);
  // 45 and 37 are also the first two metrics given above, so the pictures fetched here have the
  // size of the stills.
  std::vector<std::uint8_t> want(size_t(RgbRowBytes(45) * 37));
  doc.GetPicture(c->begin, want.data(), 45, 37);
  EXPECT_EQ(c->beginStill, want);
  doc.GetPicture(c->end, want.data(), 45, 37);
  EXPECT_EQ(c->endStill, want);
}

}  // namespace

namespace {

TEST(DocumentProfile, BackgroundColourComesFromAndGoesToTheProfile) {
  TempDir dir;
  vy::Registry reg(dir.file("Vy Pellwick.ini"));
  {
    // This document is gone before the value is read back, and the second one below can know the
    // colour only through the registry.
    CSublinoDoc doc(&reg);
    EXPECT_EQ(doc.Background(), 0);  // the default
    doc.SetBackground(0x123456);
  }
  // value_or turns a missing entry into 0, which fails the comparison instead of reading an empty
  // optional.
  EXPECT_EQ(reg.getDword("VyTelop", "Settings\\BgColor").value_or(0), 0x123456u);
  CSublinoDoc doc(&reg);
  EXPECT_EQ(doc.Background(), 0x123456);
}

}  // namespace

namespace {

TEST(DocumentMovie, SoundOnlyMovieTakesItsLengthFromThePcm) {
  TempDir dir;
  MovieInput in;
  in.audio = coretest::tonePackets(75);  // 1.5 s
  in.audioMode = 1;
  const std::string movie = dir.file("sound.qvz");
  ASSERT_EQ(writeMovie(movie, in), 0);
  CSublinoDoc doc;
  ASSERT_TRUE(doc.OpenSourceMovie(movie, nullptr, false));
  EXPECT_EQ(doc.Video(), nullptr);
  ASSERT_NE(doc.Audio(), nullptr);
  // Each packet decodes to 160 samples of 2 bytes, so 75 packets give 24000 bytes.
  EXPECT_EQ(doc.Audio()->Total(), 75 * 320);
  // 24000 bytes at 16000 a second are 1.5 s, which is 45 frames at 30 a second.
  EXPECT_EQ(doc.Length(), 45);
  // 64 bytes are more than a 4 by 4 picture with 3 bytes a pixel needs. Without video the result
  // is -1.
  std::vector<std::uint8_t> pic(64);
  EXPECT_EQ(doc.GetPicture(0, pic.data(), 4, 4), -1);
}

}  // namespace
