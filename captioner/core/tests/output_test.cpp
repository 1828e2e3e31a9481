// Caption box insertion: the output movie carries one caption box in front
// of its moov and the same packets as its source (ffmpeg's framemd5);
// crafted moovs end in a code.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "core_fixtures.h"
#include "scriblet/caption_output.h"

using namespace bwtest;
using namespace scriblet;
using coretest::captionBox;
using coretest::findType;
using coretest::putBe32;

namespace {

// The streams are copied, not decoded, so the lines left carry the packets' timestamps, sizes and
// hashes but no file offsets. Two movies with their media data at different places therefore
// compare equal. Standard error is merged in, so what ffmpeg prints about an unreadable movie
// lands in the compared text.
std::string framemd5(const std::string& path) {
  RunResult r = run("ffmpeg -nostdin -v error -i '" + path + "' -map 0 -c copy -f framemd5 - 2>&1");
  // drop the comment lines naming the input
  std::string out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out += line + "\n";
  return out;
}

// Names the top-level boxes in file order. A uuid box also shows the first four bytes of its user
// type, which follow the 4-byte size and 4-byte type, hence offset + 8; this tells uuid(prop) from
// uuid(cuml).
std::vector<std::string> topTypes(const Bytes& file) {
  std::vector<std::string> t;
  for (const Box& b : walkBoxes(file)) {
    std::string name = b.type;
    if (name == "uuid") name += "(" + std::string(reinterpret_cast<const char*>(&file[b.offset + 8]), 4) + ")";
    t.push_back(name);
  }
  return t;
}

const std::string kMarkup =
    "<cuml><head><layout><region background-color=\"#000000\"/></layout></head><body>"
    "<telop begin=\"0\" end=\"1000\">new</telop></body></cuml>";

class Output : public testing::Test {
protected:
  void SetUp() override {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
    bwtest::VideoStream v = makeVideo(dir_.path(), 96, 80, 15, 1, "-threads 1");
    MovieInput in = avInput(v, 0);
    in.audio = coretest::tonePackets(50);
    in.title = "title";
    in.caption = std::string(300, 'o');  // an older caption box
    movie_ = dir_.file("src.qvz");
    ASSERT_EQ(writeMovie(movie_, in), 0);
    // The tests below rely on this order: the caption box is the second uuid box, and mdat lies
    // behind moov, so a caption box of another size moves the media data and the chunk offsets
    // have to follow.
    ASSERT_EQ(topTypes(readFile(movie_)),
              (std::vector<std::string>{"ftyp", "uuid(prop)", "uuid(cuml)", "moov", "mdat"}));
  }
  TempDir dir_;
  std::string movie_;
};

TEST_F(Output, OneCaptionBoxInFrontOfMoovAndTheSamePackets) {
  const std::string want = framemd5(movie_);
  ASSERT_FALSE(want.empty());
  // Against the old 300-character caption, the 131 characters of kMarkup shrink the box, 5000 grow
  // it and an empty string removes it, so the media data moves both ways.
  for (const std::string& markup : {kMarkup, std::string(5000, 'x'), std::string()}) {
    SCOPED_TRACE(markup.size());
    const std::string out = dir_.file("out.qvz");
    ASSERT_EQ(WriteMovieWithCaptions(movie_, out, markup), kOutputOk);
    const Bytes o = readFile(out);
    if (markup.empty()) EXPECT_EQ(topTypes(o), (std::vector<std::string>{"ftyp", "uuid(prop)", "moov", "mdat"}));
    else EXPECT_EQ(topTypes(o), (std::vector<std::string>{"ftyp", "uuid(prop)", "uuid(cuml)", "moov", "mdat"}));
    EXPECT_EQ(captionBox(o), markup);
    EXPECT_EQ(framemd5(out), want);
  }
}

TEST_F(Output, AnEmptyOldCaptionBoxIsDroppedToo) {
  // The old caption box becomes one of exactly 28 bytes and a free box.
  Bytes b = readFile(movie_);
  const size_t at = findType(b, "uuid");
  // findType gives the place of a box's size field. Searching from 8 bytes past the first uuid box
  // skips that box's own type, and adding at + 8 turns the result back into a position in the
  // whole file.
  const size_t cap = findType(Bytes(b.begin() + long(at) + 8, b.end()), "uuid") + at + 8;
  const std::uint32_t size = be32(b, cap);
  putBe32(b, cap, 28);
  // The two sizes add up to the old one, so the boxes behind keep their places and the chunk
  // offsets in the source stay right.
  putBe32(b, cap + 28, size - 28);
  std::memcpy(&b[cap + 32], "free", 4);
  const std::string src = dir_.file("empty-caption.qvz");
  writeFile(src, b);
  const std::string out = dir_.file("out.qvz");
  ASSERT_EQ(WriteMovieWithCaptions(src, out, kMarkup), kOutputOk);
  EXPECT_EQ(topTypes(readFile(out)),
            (std::vector<std::string>{"ftyp", "uuid(prop)", "free", "uuid(cuml)", "moov", "mdat"}));
  EXPECT_EQ(framemd5(out), framemd5(movie_));
}

TEST_F(Output, MediaDataInFrontOfMoov) {
  const std::string ff = dir_.file("mdat-first.mp4");
  ASSERT_EQ(run("ffmpeg -nostdin -v error -i '" + movie_ + "' -map 0 -c copy -f mp4 '" + ff + "'").status, 0);
  const auto types = topTypes(readFile(ff));
  // Here the new box goes in behind the media data, so the chunk offsets must stay as they are,
  // while the fixture's own movie needs them moved.
  ASSERT_LT(std::find(types.begin(), types.end(), "mdat"), std::find(types.begin(), types.end(), "moov"));
  const std::string out = dir_.file("out.mp4");
  ASSERT_EQ(WriteMovieWithCaptions(ff, out, kMarkup), kOutputOk);
  EXPECT_EQ(captionBox(readFile(out)), kMarkup);
  EXPECT_EQ(framemd5(out), framemd5(ff));
}

TEST_F(Output, CraftedMoovsEndInACode) {
  // The changes count from a box's size field: + 4 is its type, and in stco + 12 is the entry
  // count and + 16 the first chunk offset. A size of 0x10000 makes mvhd reach past the end of
  // moov.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    int code;
  } cases[] = {
      {"size-0 leaf", [](Bytes& b) { putBe32(b, findType(b, "stsz"), 0); }, kOutputBadBox},
      {"size-1 front box", [](Bytes& b) { putBe32(b, findType(b, "uuid"), 1); }, kOutputBadBox},
      {"huge stco count", [](Bytes& b) { putBe32(b, findType(b, "stco") + 12, 0xFFFFFFF0u); }, kOutputBadStco},
      {"co64", [](Bytes& b) { std::memcpy(&b[findType(b, "stco") + 4], "co64", 4); }, kOutputCo64},
      {"box past its parent", [](Bytes& b) { putBe32(b, findType(b, "mvhd"), 0x10000); }, kOutputBadBox},
      {"no moov", [](Bytes& b) { std::memcpy(&b[findType(b, "moov") + 4], "free", 4); }, kOutputNoMoov},
      {"no mdat", [](Bytes& b) { std::memcpy(&b[findType(b, "mdat") + 4], "free", 4); }, kOutputNoMdat},
      {"offset into the moov",
       [](Bytes& b) { putBe32(b, findType(b, "stco") + 16, std::uint32_t(findType(b, "moov") + 8)); }, kOutputBadStco},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = readFile(movie_);
    c.change(b);
    const std::string src = dir_.file("crafted.qvz"), out = dir_.file("crafted-out.qvz");
    writeFile(src, b);
    // The cases share one output name; without this, a file left by an earlier case would be
    // blamed on a later one.
    std::remove(out.c_str());
    EXPECT_EQ(WriteMovieWithCaptions(src, out, kMarkup), c.code);
    struct stat st {};
    EXPECT_NE(::stat(out.c_str(), &st), 0) << "a failed output left a file";
  }
}

TEST_F(Output, TheSourceIsNeverTheDestination) {
  const Bytes before = readFile(movie_);
  EXPECT_EQ(WriteMovieWithCaptions(movie_, movie_, kMarkup), kOutputSameFile);
  // A hard link is a second name for the same file, so comparing paths would not catch it.
  const std::string link = dir_.file("link.qvz");
  ASSERT_EQ(::link(movie_.c_str(), link.c_str()), 0);
  EXPECT_EQ(WriteMovieWithCaptions(movie_, link, kMarkup), kOutputSameFile);
  EXPECT_EQ(readFile(movie_), before);
  // A failure leaves an existing destination as it was.
  const std::string out = dir_.file("kept.qvz");
  writeFile(out, Bytes{1, 2, 3});
  EXPECT_EQ(WriteMovieWithCaptions(dir_.file("missing.qvz"), out, kMarkup), kOutputFileError);
  EXPECT_EQ(readFile(out), (Bytes{1, 2, 3}));
}

}  // namespace
