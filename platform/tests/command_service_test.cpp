// The command services: a peer written apart from the library (a Python
// script), the owner of a name, a socket left behind, a peer of another user
// and our own client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/command_service.h"
#include "platform/runtime_folder.h"
#include "platform/tempfile.h"

extern char** environ;

namespace {

constexpr UINT kNotice = 0x4F0;

// Every test works in a runtime folder of its own.
class CommandService : public ::testing::Test {
protected:
  void SetUp() override {
    runtime_ = vy::makeTempFolder("cmd-");
    ASSERT_FALSE(runtime_.empty());
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    window_.setHandler([this](UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == kNotice)
        for (auto* s : servers_) s->OnNotice(w, l);
      return 0;
    });
  }
  void TearDown() override { vy::removeTree(runtime_); }

  bool start(vy::CommandServer& s, const std::string& name = "vyTest") {
    servers_.push_back(&s);
    return s.Start(name, "System", &window_, kNotice, [this](const std::string& t) { seen_.push_back(t); });
  }

  // Runs the Python peer (optionally through a prefix such as setpriv) while
  // this thread serves; returns its output lines.
  std::vector<std::string> peer(const std::vector<std::string>& requests, const std::vector<std::string>& prefix = {},
                                const std::string& service = "vyTest") {
    const std::string out = runtime_ + "/peer.out";
    std::vector<std::string> args = prefix;
    args.push_back("python3");
    args.push_back(VY_SOURCE_DIR "/platform/tests/command_peer.py");
    args.push_back(vy::commandServicePath(service));
    for (const auto& r : requests) args.push_back(r);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    window_.pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    std::ifstream f(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }

  std::string runtime_;
  vy::MessageWindow window_;
  std::vector<vy::CommandServer*> servers_;
  std::vector<std::string> seen_;
};

TEST_F(CommandService, AnOutsidePeerGetsItsCommandsAnswered) {
  vy::CommandServer s;
  ASSERT_TRUE(start(s));
  struct stat st {};
  ASSERT_EQ(stat(vy::userRuntimeFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto lines = peer({"System=Stop()", "System=PlayFile(\"/tmp/a b.qvz\")", "Other=Stop()", "system=stop()",
                           "raw:53797374656d00", "raw:53797374656d0000", "big", "System=Stop()"});
  EXPECT_EQ(lines, (std::vector<std::string>{"32768", "32768", "0", "32768", "0", "32768", "0", "closed"}));
  // The topic compares without case; data of one NUL byte is an empty text;
  // a topic with no data runs nothing.
  EXPECT_EQ(seen_, (std::vector<std::string>{"Stop()", "PlayFile(\"/tmp/a b.qvz\")", "stop()", ""}));
}

TEST_F(CommandService, FramesWithoutATopicOrTooLongCloseTheConnection) {
  vy::CommandServer s;
  ASSERT_TRUE(start(s));
  EXPECT_EQ(peer({"raw:53746f702829", "System=Stop()"}), (std::vector<std::string>{"0", "closed"}));
  EXPECT_EQ(peer({"raw:", "System=Stop()"}), (std::vector<std::string>{"0", "closed"}));
  // A frame just within the limit is taken.
  const std::string text(vy::kCommandFrameMax - 8, 'x');
  EXPECT_EQ(peer({"System=" + text}), (std::vector<std::string>{"32768"}));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].size(), text.size());
}

TEST_F(CommandService, TheFirstServerOwnsTheName) {
  vy::CommandServer a, b, other;
  ASSERT_TRUE(start(a));
  EXPECT_FALSE(start(b));
  EXPECT_TRUE(start(other, "vyOther"));
  EXPECT_EQ(peer({"System=Stop()"}), (std::vector<std::string>{"32768"}));
  a.Stop();
  EXPECT_FALSE(a.running());
  EXPECT_TRUE(start(b));
  EXPECT_EQ(peer({"System=Stop()"}), (std::vector<std::string>{"32768"}));
  EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(CommandService, ASocketLeftBehindIsTakenOver) {
  const std::string path = vy::commandServicePath("vyTest");
  ASSERT_FALSE(path.empty());
  {  // a server that died: its socket is still there, nobody listens
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  vy::CommandServer s;
  ASSERT_TRUE(start(s));
  EXPECT_EQ(peer({"System=Stop()"}), (std::vector<std::string>{"32768"}));
  s.Stop();
  EXPECT_NE(stat(path.c_str(), &st), 0);  // a stopped server leaves no socket
}

TEST_F(CommandService, APeerOfAnotherUserIsRefused) {
  EXPECT_TRUE(vy::commandPeerAllowed(1000, 1000));
  EXPECT_FALSE(vy::commandPeerAllowed(0, 1000));
  EXPECT_FALSE(vy::commandPeerAllowed(1001, 1000));
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run a peer as another user";
  vy::CommandServer s;
  ASSERT_TRUE(start(s));
  // The peer may pass the folder's rights (as root could) but is still
  // another user.
  const std::vector<std::string> nobody = {"setpriv",
                                           "--reuid=65534",
                                           "--regid=65534",
                                           "--clear-groups",
                                           "--inh-caps=+dac_override",
                                           "--ambient-caps=+dac_override"};
  EXPECT_EQ(peer({"System=Stop()"}, nobody), (std::vector<std::string>{"closed"}));
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(peer({"System=Stop()"}), (std::vector<std::string>{"32768"}));
}

TEST_F(CommandService, AnUnsafeFolderIsNotUsed) {
  const std::string mine = runtime_ + "/zelk-vy";
  ASSERT_FALSE(vy::userRuntimeFolder().empty());
  EXPECT_TRUE(vy::isPrivateFolder(mine, geteuid()));
  EXPECT_FALSE(vy::isPrivateFolder(mine, geteuid() + 1));
  chmod(mine.c_str(), 0755);
  EXPECT_TRUE(vy::userRuntimeFolder().empty());
  EXPECT_TRUE(vy::commandServicePath("vyTest").empty());
  vy::CommandServer s;
  EXPECT_FALSE(start(s));
  rmdir(mine.c_str());
  ASSERT_EQ(symlink(runtime_.c_str(), mine.c_str()), 0);  // a link is never the folder
  EXPECT_TRUE(vy::userRuntimeFolder().empty());
  unlink(mine.c_str());
  EXPECT_TRUE(vy::commandServicePath("a/b").empty());
  EXPECT_TRUE(vy::commandServicePath("").empty());
}

TEST_F(CommandService, OurClientTalksToOurServer) {
  vy::CommandServer s;
  ASSERT_TRUE(start(s));
  std::vector<DWORD> replies;
  std::atomic<bool> done{false};
  bool connected = false, missing = true;
  std::thread t([&] {
    vy::CommandClient c;
    missing = c.Connect("vyNobody", "System");
    connected = c.Connect("vyTest", "System");
    replies.push_back(c.Execute("Stop()", 10000));
    replies.push_back(c.Execute("PlayFile(\"x.qvz\")", 10000));
    replies.push_back(c.Execute(std::string(vy::kCommandFrameMax, 'x'), 10000));  // too long to send
    c.Connect("vyTest", "Nope");
    replies.push_back(c.Execute("Stop()", 10000));
    done = true;
  });
  window_.pumpUntil([&] { return done.load(); }, 20000);
  t.join();
  EXPECT_FALSE(missing);
  EXPECT_TRUE(connected);
  EXPECT_EQ(replies, (std::vector<DWORD>{vy::kCommandAck, vy::kCommandAck, 0, 0}));
  EXPECT_EQ(seen_, (std::vector<std::string>{"Stop()", "PlayFile(\"x.qvz\")"}));
}

TEST_F(CommandService, AClientGivesUpOnAServerThatDoesNotAnswer) {
  vy::CommandServer s;
  ASSERT_TRUE(start(s));
  vy::CommandClient c;
  ASSERT_TRUE(c.Connect("vyTest", "System"));
  EXPECT_EQ(c.Execute("Stop()", 50), 0u);  // nobody pumps the server's owner
  EXPECT_FALSE(c.connected());
}

}  // namespace
