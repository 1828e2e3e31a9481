// The editor's service "qvzTelop" against a peer written apart from it, and
// the preview against a fake player service, no player, and a player that
// never answers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <platform/message.h>

#include "core_fixtures.h"
#include "scriblet/document.h"
#include "scriblet/preview_client.h"
#include "scriblet/telop_service.h"

using namespace scriblet;

namespace {

constexpr UINT kNotice = 0x400 + 77;

// Every test gets its own runtime folder for the services' sockets.
class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    runtime_ = dir_.path() + "/run";
    std::filesystem::create_directory(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    // The setenv below may invalidate the pointer from getenv, so the value is copied first. Unset
    // and empty are both kept as an empty string, and TearDown then unsets the variable.
    const char* old = getenv("XDG_RUNTIME_DIR");
    old_ = old ? old : "";
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
  }
  // Runs the Python peer as a process of its own and returns what it prints. A request has the
  // form topic=command. It stands between single quotes so that the shell leaves its double quotes
  // and brackets alone, and so it must not hold a single quote itself.
  std::string peer(const std::vector<std::string>& requests) {
    std::string cmd =
        "python3 '" VY_SOURCE_DIR "/platform/tests/command_peer.py' '" + vy::commandServicePath(kTelopService) + "'";
    for (const auto& r : requests) cmd += " '" + r + "'";
    return bwtest::run(cmd).out;
  }
  bwtest::TempDir dir_;
  std::string runtime_, old_;
};

// Without any double quote there is no argument and nothing opens, while an argument without its
// closing quote runs to the end of the text. "Open File" fails because the name stops at the blank
// and reads Open. The blank before the bracket in the third row does no harm, since the search for
// the quote passes over it.
TEST(TelopCommand, ParserTable) {
  struct Case {
    const char* text;
    bool open;
    const char* path;
  } cases[] = {
      {"OpenFile(\"C:\\work\\a.qvl\")", true, "C:\\work\\a.qvl"},
      {"openfile(\"/home/u/a b.qvl\")", true, "/home/u/a b.qvl"},
      {"  \tOPENFILE (\"x.qvl\")", true, "x.qvl"},
      {"OpenFile(\"no end", true, "no end"},
      {"OpenFile()", false, ""},
      {"OpenFile", false, ""},
      {"PlayFile(\"a.qvl\")", false, ""},
      {"Open File(\"a.qvl\")", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const TelopCommand cmd = ParseTelopCommand(c.text);
    EXPECT_EQ(cmd.openFile, c.open) << c.text;
    EXPECT_EQ(cmd.path, c.path) << c.text;
  }
  // A path of any length.
  const std::string longPath = "/" + std::string(5000, 'p') + ".qvl";
  EXPECT_EQ(ParseTelopCommand("OpenFile(\"" + longPath + "\")").path, longPath);
}

TEST_F(ServiceTest, OutsidePeerOpensAProjectAndOtherTopicsGetZero) {
  vy::MessageWindow owner;
  TelopService service;
  std::vector<std::string> opened;
  // With no Later given, an OpenFile runs as soon as OnNotice delivers it, so opened fills up
  // while the window is pumped.
  ASSERT_TRUE(service.Start(&owner, kNotice, [&](const std::string& p) { opened.push_back(p); }, {}));
  owner.setHandler([&](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == kNotice) service.OnNotice(w, l);
    return 0;
  });
  const std::string longPath = "/tmp/" + std::string(600, 'q') + "/a.qvl";
  // The peer is waited for on another thread, because this one must pump the window that gets the
  // service's notices.
  auto reply = std::async(std::launch::async, [&] {
    return peer({"System=OpenFile(\"/tmp/x y/a.qvl\")", "Other=OpenFile(\"/tmp/b.qvl\")",
                 "system=openfile(\"" + longPath + "\")", "System=Nothing()"});
  });
  owner.pumpUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
  // The reply depends on the topic, not on what the command does: System in any case of letters
  // gets 32768, even for Nothing(), while Other gets 0 and does not reach the opener.
  EXPECT_EQ(reply.get(), "32768\n0\n32768\n32768\n");
  EXPECT_EQ(opened, (std::vector<std::string>{"/tmp/x y/a.qvl", longPath}));
  // A second editor runs without the service.
  TelopService second;
  EXPECT_FALSE(second.Start(&owner, kNotice, {}, {}));
}

TEST(TelopService, OpenFileWaitsWhileTheProgramIsBusy) {
  TelopService service;
  std::vector<std::string> opened;
  std::vector<std::function<void()>> later;
  // Not started: Run is what the service calls for each command.
  service.SetHandlers(
      [&](const std::string& p) {
        opened.push_back(p);
        // An open that arrives while an open runs waits for it.
        if (p == "/1.qvl") service.Run("OpenFile(\"/3.qvl\")");
      },
      [&](std::function<void()> f) { later.push_back(std::move(f)); });
  {
    TelopService::Busy dialog(&service);
    service.Run("OpenFile(\"/1.qvl\")");
    service.Run("OpenFile(\"/2.qvl\")");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(service.waiting(), 2u);
  }
  // The waiting opens run after the dialog, from the event loop.
  EXPECT_TRUE(opened.empty());
  ASSERT_EQ(later.size(), 1u);
  later[0]();
  EXPECT_EQ(opened, (std::vector<std::string>{"/1.qvl", "/2.qvl", "/3.qvl"}));
  EXPECT_EQ(service.waiting(), 0u);

  // A modal dialog the service only learns of by asking: tried again later.
  bool modal = true;
  service.SetBusyCheck([&] { return modal; });
  service.Run("OpenFile(\"/4.qvl\")");
  ASSERT_EQ(later.size(), 2u);
  // The check says busy while no Busy scope is open, so no scope end would start the queue again.
  // The task therefore posts another one and leaves /4.qvl waiting.
  later[1]();
  EXPECT_EQ(opened.size(), 3u);
  ASSERT_EQ(later.size(), 3u);
  modal = false;
  later[2]();
  EXPECT_EQ(opened.back(), "/4.qvl");
}

// A player's service on its own thread that records what it is told.
class FakePlayer {
public:
  // Window and server live on the player's thread, which pumps them. The constructor waits for the
  // result of Start, so a test cannot connect before the name is served. The thread starts in the
  // body, when the members declared after thread_ are built, because it uses them at once.
  explicit FakePlayer(const std::string& service) {
    thread_ = std::thread([this, service] {
      vy::MessageWindow owner;
      vy::CommandServer server;
      owner.setHandler([&](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        if (msg == kNotice) server.OnNotice(w, l);
        return 0;
      });
      const bool ok = server.Start(service, "System", &owner, kNotice, [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(m_);
        commands_.push_back(text);
        // What the file holds when the player is told to play it.
        const size_t q = text.find('"');
        // Stop() has no quote and is skipped. For PlayFile the path lies between the first and the
        // last quote, and the file is read at this moment so that a test can tell whether it was
        // complete when the command came.
        if (q != std::string::npos) {
          std::ifstream in(text.substr(q + 1, text.rfind('"') - q - 1), std::ios::binary);
          atPlay_.assign(std::istreambuf_iterator<char>(in), {});
        }
      });
      started_.set_value(ok);
      while (!stop_) owner.pumpUntil([this] { return stop_.load(); }, 20);
    });
    ok_ = started_.get_future().get();
  }
  // The pump loop looks at stop_ between slices of 20 ms; the thread then takes down its server
  // and window itself. Without the join, destroying the running std::thread would end the program.
  ~FakePlayer() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(m_);
    return commands_;
  }
  std::string atPlay() {
    std::lock_guard<std::mutex> lock(m_);
    return atPlay_;
  }

private:
  std::thread thread_;
  std::promise<bool> started_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::mutex m_;
  std::vector<std::string> commands_;
  std::string atPlay_;
};

class Launcher : public PlayerLauncher {
public:
  std::vector<std::vector<std::string>> calls;
  bool Launch(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> a{program};
    a.insert(a.end(), args.begin(), args.end());
    calls.push_back(a);
    return true;
  }
};

class PreviewTest : public ServiceTest {
protected:
  void SetUp() override {
    ServiceTest::SetUp();
    movie_ = coretest::makeMovie(dir_, "m.qvz", 96, 80, 1.0, false);
    ASSERT_TRUE(doc_.OpenSourceMovie(movie_, nullptr, false));
    auto c = std::make_unique<CCaptionText>();
    c->Append(new CCaptionElement('H', 0, 1));
    c->begin = 0;
    c->end = 20;
    ASSERT_EQ(doc_.Captions().Place(c), CaptionList::Placement::Placed);
  }
  bool save(const std::string& name) { return doc_.OnSaveDocument(dir_.file(name)); }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  PreviewHost host() {
    PreviewHost h;
    h.message = [this](int id) { messages_.push_back(id); };
    h.badPath = [this](const std::string& p) { bad_.push_back(p); };
    return h;
  }
  std::string movie_;
  CSublinoDoc doc_;
  Launcher launcher_;
  std::vector<int> messages_;
  std::vector<std::string> bad_;
};

TEST_F(PreviewTest, RunningPlayerGetsStopThenPlayFileOfTheWholeMovie) {
  ASSERT_TRUE(save("my project.qvl"));
  FakePlayer player(kPreviewService);
  ASSERT_TRUE(player.ok());
  EXPECT_EQ(RunPreview(doc_, launcher_, "/opt/s", host()), PreviewOutcome::Played);
  const std::string tmp = dir_.file("my project.tmp");
  EXPECT_EQ(player.commands(), (std::vector<std::string>{"Stop()", "PlayFile(\"" + tmp + "\")"}));
  const std::string file = read(tmp);
  // Equal contents mean the movie was fully written before PlayFile went out; a write after it
  // would leave atPlay() short or old.
  EXPECT_EQ(player.atPlay(), file);
  EXPECT_NE(file.find("cuml"), std::string::npos);
  EXPECT_TRUE(launcher_.calls.empty());
}

TEST_F(PreviewTest, WithoutAPlayerTheLauncherGetsPlyraPlayAndThePath) {
  ASSERT_TRUE(save("a b.qvl"));
  EXPECT_EQ(RunPreview(doc_, launcher_, "/opt/s", host()), PreviewOutcome::Started);
  ASSERT_EQ(launcher_.calls.size(), 1u);
  EXPECT_EQ(launcher_.calls[0], (std::vector<std::string>{"/opt/s/plyra", "/play", dir_.file("a b.tmp")}));
}

TEST_F(PreviewTest, APlayerThatNeverAnswersTimesOut) {
  ASSERT_TRUE(save("p.qvl"));
  // A socket that takes connections and never reads them.
  const std::string path = vy::commandServicePath(kPreviewService);
  // The kernel completes a connection from the listen queue although nothing here accepts it, so
  // Connect succeeds and the reply never comes. The queue of 4 has room for the second connection,
  // which RunPreview makes.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  PreviewClient client;
  ASSERT_TRUE(client.Connect());
  EXPECT_FALSE(client.Execute("Stop()"));
  EXPECT_FALSE(client.connected());
  // The preview still writes its movie, and asks no one again.
  EXPECT_EQ(RunPreview(doc_, launcher_, "/opt/s", host()), PreviewOutcome::Played);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("p.tmp")));
  close(fd);
}

TEST_F(PreviewTest, PathsTheCommandCannotCarryAndFailedWrites) {
  ASSERT_TRUE(save("a\"b.qvl"));
  // The project can be saved under such a name, but its preview path keeps the quote or bracket,
  // and RunPreview refuses before it connects or writes.
  EXPECT_EQ(RunPreview(doc_, launcher_, "/opt/s", host()), PreviewOutcome::Refused);
  ASSERT_TRUE(save("a)b.qvl"));
  EXPECT_EQ(RunPreview(doc_, launcher_, "/opt/s", host()), PreviewOutcome::Refused);
  EXPECT_EQ(bad_.size(), 2u);
  EXPECT_TRUE(launcher_.calls.empty());
  // A preview that cannot be written says so and starts nothing.
  ASSERT_TRUE(save("w.qvl"));
  // A folder in the place of the preview file makes the write fail.
  std::filesystem::create_directory(dir_.file("w.tmp"));
  EXPECT_EQ(RunPreview(doc_, launcher_, "/opt/s", host()), PreviewOutcome::WriteFailed);
  EXPECT_EQ(messages_, (std::vector<int>{61220}));
  EXPECT_TRUE(launcher_.calls.empty());
  EXPECT_EQ(PlayFileCommand("/x/a.tmp"), "PlayFile(\"/x/a.tmp\")");
}

}  // namespace
