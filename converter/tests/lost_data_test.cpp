// Nothing is lost: conversions over an existing movie that are killed, meet a
// full disk or a failing source keep the old movie or leave a complete new
// one, and nothing temporary outlives them; an output that cannot be made
// gets the dialog's own question; a damaged source is reported as shortened.
// Through the real dialog logic, job, media source and writer, and the
// headless driver kobalt-convert as a separate process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "fake_view.h"
#include "kobalt/convert_job.h"
#include "kobalt/dialog.h"
#include "kobalt/headless.h"
#include "kobalt/movie_import.h"
#include "movie_check.h"
#include "platform/codepage.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/tempfile.h"

using namespace kobalt;
using namespace kobalt::test;
namespace fs = std::filesystem;

extern "C" char** environ;

namespace {

std::string gDir;

std::string tool() { return vy::programFolder() + "/kobalt-convert"; }

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string make(const std::string& name, const std::string& args) {
  const std::string path = gDir + "/" + name;
  if (!fs::exists(path)) {
    EXPECT_EQ(sh("ffmpeg -v error -y " + args + " " + q(path) + " 2>&1"), "") << name;
  }
  return path;
}

std::string clip(const std::string& name, int seconds) {
  const std::string s = std::to_string(seconds);
  return make(name, "-f lavfi -i testsrc2=size=320x240:rate=30:duration=" + s +
                        " -f lavfi -i sine=frequency=300:sample_rate=44100:duration=" + s +
                        " -c:v mpeg4 -q:v 3 -c:a pcm_s16le");
}

// Entries of a folder, hidden ones too.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct ToolRun {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
};

// kobalt-convert with its temporary folder at `tmp`; killed after `killAfter`
// when that is not zero.
ToolRun convertTool(const std::string& in, const std::string& out, const std::string& tmp,
                    std::chrono::milliseconds killAfter = {}) {
  // Everything the child needs is made before the fork: it only execs.
  std::vector<std::string> env{"TMPDIR=" + tmp};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string t = tool();
  std::vector<std::string> args{t, "--use", "download", "--size", "M", "--quality", "1", in, out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ToolRun r;
  const pid_t child = fork();
  if (child == 0) {
    dup2(null, 1);
    dup2(null, 2);
    execve(t.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(null);
  if (child < 0) return r;
  if (killAfter.count() > 0) {
    std::this_thread::sleep_for(killAfter);
    kill(child, SIGKILL);
  }
  int st = 0;
  waitpid(child, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The movie at `out` is either the old one, byte for byte, or a complete new
// one of the `seconds` long source that ffmpeg plays.
void expectOldOrComplete(const std::string& out, const std::string& old, double seconds, int& kept,
                         int& replaced) {
  const std::string now = readAll(out);
  if (now == old) {
    ++kept;
    return;
  }
  ++replaced;
  expectClean(out);
  EXPECT_NEAR(examine(out).duration, seconds, 0.5) << out;
}

class LostData : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Mounts made here stay in this process and its children, and go with
    // them (a private mount namespace, made while there is one thread).
    if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    gDir = vy::makeTempFolder("kobalt-lost-");
    ensureGstInit();
  }
  static void TearDownTestSuite() { vy::removeTree(gDir); }
};

// A read-only folder for this test, or empty where no file system can be
// mounted (the row is then left out and said so).
class ReadOnlyFolder {
public:
  ReadOnlyFolder() {
    path_ = gDir + "/read-only";
    fs::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      std::printf("[ note ] no tmpfs can be mounted here: the read-only folder row is left out\n");
      path_.clear();
    }
  }
  ~ReadOnlyFolder() {
    if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// The writer's "cannot be created" reaches the dialog as its own question,
// offering another file, through the real job; the headless driver fails
// with the same text.
TEST_F(LostData, OutputThatCannotBeCreatedAsksForAnotherName) {
  const std::string in = clip("short.avi", 2);
  ReadOnlyFolder ro;
  std::vector<std::string> outs{gDir + "/no/such/folder/x.qvz", "/proc/x.qvz"};
  if (!ro.path().empty()) outs.push_back(ro.path() + "/x.qvz");
  for (const std::string& out : outs) {
    SCOPED_TRACE(out);
    const std::string question =
        out +
        " を作成出来ません。\nファイルが使われているか、フォルダーがありません。\n別のファイルに"
        "指定し直しますか？";
    {
      vy::MessageWindow window;
      FakeView view;
      view.pump = [&window](const std::function<bool()>& pred, DWORD ms) {
        return window.pumpUntil(pred, ms);
      };
      vy::Registry reg(gDir + "/reg.ini");
      auto jobs = makeConversionJobFactory();
      QuickTimeImport importer(nullptr);
      ConverterDialog dlg(view, reg, *jobs, importer);
      window.setHandler([&dlg](UINT m, WPARAM w, LPARAM l) { return dlg.onMessage(m, w, l); });
      dlg.setWindow(&window);
      dlg.onInit(gDir);
      view.edits[IDC_INPUT] = in;
      dlg.onEditKillFocus(IDC_INPUT);
      view.edits[IDC_OUTPUT] = out;
      dlg.onEditKillFocus(IDC_OUTPUT);
      view.answers = {IDYES};
      view.saveAnswers = {gDir + "/chosen.qvz"};
      dlg.onCommand(IDC_START);
      window.pump();
      EXPECT_FALSE(dlg.converting());
      ASSERT_EQ(view.boxes.size(), 1u) << view.boxTexts().back();
      EXPECT_EQ(view.boxTexts()[0], question);
      EXPECT_EQ(vy::cp932ToUtf8(view.boxes[0].caption),
                "Quvioコンバータ Lite -- Output File Error --");
      EXPECT_EQ(view.boxes[0].flags, unsigned(MB_YESNO | MB_ICONERROR));
      EXPECT_EQ(view.saveDialogs, 1);
      EXPECT_EQ(dlg.output(), gDir + "/chosen.qvz") << "the chosen name replaces it";
      EXPECT_EQ(view.status(), "スタートボタンで変換が開始されます。");
      dlg.onClose();
    }
    const std::string said = sh(q(tool()) + " --use download --size M " + q(in) + " " + q(out) +
                                " 2>&1 >/dev/null; echo \"rc=$?\"");
    EXPECT_EQ(said, question + "\nrc=1\n");
  }
}

// Without a usable $TMPDIR the conversion uses /tmp, as POSIX tools do.
TEST_F(LostData, MissingTmpdirFallsBackToTmp) {
  const std::string in = clip("short.avi", 2);
  for (const char* tmp : {"/no/such/folder", ""}) {
    SCOPED_TRACE(tmp);
    const std::string out = gDir + "/fallback.qvz";
    EXPECT_EQ(convertTool(in, out, tmp).status, 0);
    expectClean(out);
    fs::remove(out);
  }
}

// A damaged AVI (one index entry's size word points far past the file) ends
// early: the movie of what could be read is kept, and the user is told it
// holds only that part, never that the conversion completed.
const char* const kWholeAvi =
    "-f lavfi -i testsrc2=size=160x120:rate=5:duration=6 "
    "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=6 "
    "-c:v mpeg4 -q:v 5 -c:a pcm_s16le";

// whole.avi with one index entry's size word pointing far past the file.
std::string damagedAvi() {
  const std::string damaged = gDir + "/damaged.avi";
  if (fs::exists(damaged)) return damaged;
  std::string bytes = readAll(make("whole.avi", kWholeAvi));
  const size_t idx = bytes.rfind("idx1");
  const size_t entry = idx + 8 + 16 * 30;  // about 40 % into the file
  EXPECT_TRUE(idx != std::string::npos && entry + 16 < bytes.size());
  if (idx == std::string::npos || entry + 16 >= bytes.size()) return {};
  const std::uint32_t huge = 0x00F00000;
  std::memcpy(&bytes[entry + 12], &huge, 4);  // the entry's size (little-endian)
  std::ofstream(damaged, std::ios::binary) << bytes;
  return damaged;
}

TEST_F(LostData, DamagedIndexIsReportedAsShortened) {
  const std::string whole = make("whole.avi", kWholeAvi), damaged = damagedAvi();
  ASSERT_FALSE(damaged.empty());

  HeadlessOptions o;
  o.use = HeadlessOptions::kDownload;
  o.input = damaged;
  o.output = gDir + "/damaged.qvz";
  const HeadlessResult r = runHeadless(o);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.shortened);
  EXPECT_EQ(r.message.rfind("入力ファイルを最後まで読み込めませんでした。\n"
                            "作成したファイルには、読み込めた部分だけが入っています。",
                            0),
            0u)
      << r.message;
  expectClean(r.output);
  const MovieFacts f = examine(r.output);
  EXPECT_EQ(f.videoCodec, "mpeg4");
  EXPECT_EQ(f.audioCodec, "qcelp");
  EXPECT_LT(f.videoPackets, 20) << "fewer pictures than the whole source has";

  const std::string said = sh(q(tool()) + " --use download --size M " + q(damaged) + " " +
                              q(gDir + "/damaged-tool.qvz") + " 2>/dev/null >/dev/null; echo $?");
  EXPECT_EQ(said, "3\n") << "kept, but not a plain success";
  // The whole file is a plain success.
  o.input = whole;
  o.output = gDir + "/whole.qvz";
  const HeadlessResult w = runHeadless(o);
  EXPECT_TRUE(w.ok) << w.message;
  EXPECT_FALSE(w.shortened);
}

// A movie claims what it holds: each track ends where its own stream ended,
// the video after the display of its last picture, which runs on to the end
// of the sound; the movie is as long as the longer track. The damaged source
// (its index ends the pictures and the sound after about 2.3 s of the 6 s it
// announces) beside ordinary files whose pictures or sound stop first.
TEST_F(LostData, TracksEndWhereTheirStreamsEnd) {
  const std::string damaged = damagedAvi();
  ASSERT_FALSE(damaged.empty());
  auto pictures = [](int seconds) {
    return "-f lavfi -i testsrc2=size=160x120:rate=5:duration=" + std::to_string(seconds) + " ";
  };
  auto sound = [](int seconds) {
    return "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=" + std::to_string(seconds) +
           " ";
  };
  const std::string codecs = "-c:v mpeg4 -q:v 5 -c:a pcm_s16le";
  struct {
    std::string in;
    double video, sound;  // what the movie's tracks hold (s), to 0.25 s
  } rows[] = {
      {damaged, 2.4, 2.3},
      {make("short-pictures.avi", pictures(2) + sound(5) + codecs), 5.0, 5.0},
      {make("short-sound.avi", pictures(5) + sound(2) + codecs), 5.0, 2.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    HeadlessOptions o;
    o.use = HeadlessOptions::kDownload;
    o.input = row.in;
    o.output = gDir + "/ends.qvz";
    const HeadlessResult r = runHeadless(o);
    expectClean(r.output);
    const double v = streamSeconds(r.output, "v"), a = streamSeconds(r.output, "a");
    const std::vector<double> times = pictureTimes(r.output);
    ASSERT_FALSE(times.empty());
    const int blocks = std::atoi(sh("ffprobe -v error -select_streams a -show_entries "
                                    "stream=nb_frames -of csv=p=0 " +
                                    q(r.output))
                                     .c_str());
    EXPECT_NEAR(a, blocks * 0.02, 0.001) << "the sound ends after its last block";
    // The last picture shows for its own 0.2 s, or until the sound ends; the
    // encoder's times are ticks of 1001/30000 s.
    EXPECT_NEAR(v, std::max(times.back() + 0.2, a), 0.05);
    EXPECT_NEAR(examine(r.output).duration, std::max(v, a), 0.01);
    EXPECT_NEAR(v, row.video, 0.25);
    EXPECT_NEAR(a, row.sound, 0.25);
    fs::remove(r.output);
  }
}

// A tmpfs of `bytes` at `dir` (tmpfs rounds to pages); false where none can
// be mounted.
bool mountSmall(const std::string& dir, std::size_t bytes) {
  fs::create_directories(dir);
  const std::string opts = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// Kills at several points, a full disk for the output and for the temporary
// folder, a failing source: over an existing movie, every row leaves the old
// movie as it was or a complete new one, and after the next start nothing
// temporary is left, neither beside the movie nor in the temporary folder.
TEST_F(LostData, KillTableOverAnExistingMovie) {
  const std::string oldSource = clip("old.avi", 3), source = clip("new.avi", 8);
  const std::string outDir = gDir + "/movies", tmp = gDir + "/tmp";
  fs::create_directories(outDir);
  fs::create_directories(tmp);
  const std::string out = outDir + "/movie.qvz";
  ASSERT_EQ(convertTool(oldSource, out, tmp).status, 0);
  const std::string old = readAll(out);
  ASSERT_GT(old.size(), 1000u);

  // Where the kills go: spread over one whole conversion's time (this places
  // the kills; nothing is asserted about time).
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(convertTool(source, gDir + "/scratch.qvz", tmp).status, 0);
  const auto whole =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);

  // The next start of the converter: it fails at once on a missing input and
  // removes what dead conversions left.
  auto nextStart = [&] {
    convertTool(gDir + "/no-such-input.avi", outDir + "/other.qvz", tmp);
    EXPECT_EQ(entries(outDir), std::vector<std::string>{"movie.qvz"});
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
  };
  auto restoreOld = [&] { std::ofstream(out, std::ios::binary | std::ios::trunc) << old; };

  int kept = 0, replaced = 0, killed = 0;
  for (double at : {0.1, 0.35, 0.6, 0.85, 0.97, 1.1}) {
    SCOPED_TRACE(at);
    restoreOld();
    const ToolRun r = convertTool(
        source, out, tmp, std::chrono::milliseconds(std::max<long>(1, long(whole.count() * at))));
    killed += r.status == 128 + SIGKILL;
    expectOldOrComplete(out, old, 8.0, kept, replaced);
    nextStart();
  }
  // A QuickTime source is first made into an AVI in the temporary folder:
  // a kill then leaves that behind until the next start.
  const std::string mov = make("new.mov",
                               "-f lavfi -i testsrc2=size=320x240:rate=30:duration=8 "
                               "-f lavfi -i sine=frequency=300:sample_rate=44100:duration=8 "
                               "-c:v libx264 -pix_fmt yuv420p -c:a aac");
  for (int ms : {300}) {
    SCOPED_TRACE(ms);
    restoreOld();
    const ToolRun r = convertTool(mov, out, tmp, std::chrono::milliseconds(ms));
    killed += r.status == 128 + SIGKILL;
    expectOldOrComplete(out, old, 8.0, kept, replaced);
    nextStart();
  }
  EXPECT_GT(killed, 0);
  EXPECT_GT(kept, 0) << "kills during the conversion keep the old movie";
  std::printf("[ kills ] %d killed of 7: %d kept the old movie, %d left the new one\n", killed,
              kept, replaced);

  // A source that fails: the old movie stays.
  restoreOld();
  const std::string junk = gDir + "/junk.avi";
  std::ofstream(junk) << "RIFF not really a movie";
  EXPECT_NE(convertTool(junk, out, tmp).status, 0);
  EXPECT_EQ(readAll(out), old);
  nextStart();

  // A full disk, for the movie's folder and for the temporary folder, each on
  // a small tmpfs (in this process's view only while it lasts).
  const std::string fullOut = gDir + "/full-out", fullTmp = gDir + "/full-tmp";
  if (!mountSmall(fullOut, old.size() + 8192)) {
    std::printf("[ note ] no tmpfs can be mounted here: the full-disk rows are left out\n");
    return;
  }
  const std::string smallOut = fullOut + "/movie.qvz";
  std::ofstream(smallOut, std::ios::binary) << old;
  EXPECT_NE(convertTool(source, smallOut, tmp).status, 0);
  EXPECT_EQ(readAll(smallOut), old) << "no room for the new movie beside the old one";
  EXPECT_EQ(entries(fullOut), std::vector<std::string>{"movie.qvz"});
  ::umount2(fullOut.c_str(), MNT_DETACH);

  ASSERT_TRUE(mountSmall(fullTmp, 24 * 1024));
  restoreOld();
  const ToolRun r = convertTool(source, out, fullTmp);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(readAll(out), old) << "the media data found no room in the temporary folder";
  EXPECT_EQ(entries(fullTmp), std::vector<std::string>{});
  EXPECT_EQ(entries(outDir), std::vector<std::string>{"movie.qvz"});
  ::umount2(fullTmp.c_str(), MNT_DETACH);
}

}  // namespace
