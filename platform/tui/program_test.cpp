#include "platform/tui/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::tui {
namespace {

struct Hello {
  int n = 0;
};

Cmd Say(int n) {
  return [n]() -> Msg { return Hello{n}; };
}

// Records what it is sent (read by the test once the loop has ended).
class Recorder final : public Model {
 public:
  explicit Recorder(std::function<Cmd(const KeyMsg&)> on_key = {}, std::function<Cmd(int)> on_hello = {})
      : on_key_(std::move(on_key)), on_hello_(std::move(on_hello)) {}
  std::vector<std::string> log;
  std::atomic<int> last_hello{-1};  // the last positive one

  Cmd Init() override { return Say(0); }
  Cmd Update(const Msg& msg) override {
    if (const auto* k = As<KeyMsg>(msg)) {
      log.push_back("key:" + k->key);
      if (on_key_) return on_key_(*k);
      if (k->key == "q") return Quit;
    } else if (const auto* h = As<Hello>(msg)) {
      log.push_back("hello:" + std::to_string(h->n));
      if (h->n > 0) last_hello = h->n;
      if (on_hello_) return on_hello_(h->n);
    } else if (const auto* m = As<MouseMsg>(msg)) {
      log.push_back("mouse:" + std::to_string(m->x) + "," + std::to_string(m->y));
    } else if (const auto* s = As<WindowSizeMsg>(msg)) {
      log.push_back("size:" + std::to_string(s->width) + "x" + std::to_string(s->height));
    }
    return {};
  }
  std::string View() override { return "seen " + std::to_string(log.size()); }

 private:
  std::function<Cmd(const KeyMsg&)> on_key_;
  std::function<Cmd(int)> on_hello_;
};

// A program on a remote terminal whose output the test reads.
struct Harness {
  explicit Harness(std::function<Cmd(const KeyMsg&)> on_key = {}, std::function<Cmd(int)> on_hello = {},
                   WindowSizeMsg size = {40, 10}) {
    auto model = std::make_unique<Recorder>(std::move(on_key), std::move(on_hello));
    recorder = model.get();
    terminal = std::make_shared<RemoteTerminal>(
        [this](std::string_view bytes) -> Status {
          std::lock_guard lock(mu);
          output.append(bytes);
          return {};
        },
        size);
    program = std::make_shared<Program>(std::move(model), terminal, ProgramOptions{.alt_screen = true});
    loop = std::thread([this] { result = program->Run(); });
  }
  ~Harness() {
    if (loop.joinable()) loop.join();
  }
  Status Join() {
    loop.join();
    return result;
  }
  std::string Output() {
    std::lock_guard lock(mu);
    return output;
  }

  Recorder* recorder = nullptr;
  std::shared_ptr<RemoteTerminal> terminal;
  std::shared_ptr<Program> program;
  std::thread loop;
  Status result;
  std::mutex mu;
  std::string output;
};

TEST(Program, RunsAModelOnARemoteTerminal) {
  Harness h;
  h.program->Send(Hello{1});  // the loop runs once this returns
  h.terminal->Feed("a\x1b[A");
  h.terminal->Resize(20, 5);
  h.terminal->Feed("q");
  ASSERT_TRUE(h.Join());
  const auto& log = h.recorder->log;
  EXPECT_EQ(log.front(), "size:40x10");  // the first message is the terminal's size
  auto pos = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
  EXPECT_LT(pos("key:a"), pos("key:up"));
  EXPECT_LT(pos("key:up"), pos("size:20x5"));
  EXPECT_LT(pos("size:20x5"), pos("key:q"));
  EXPECT_LT(pos("key:q"), static_cast<long>(log.size()));

  const std::string out = h.Output();
  EXPECT_TRUE(out.starts_with("\x1b[?1049h")) << testing::PrintToString(out);
  EXPECT_NE(out.find("seen "), std::string::npos);
  EXPECT_TRUE(out.ends_with("\x1b[?1049l\x1b[?25h")) << testing::PrintToString(out);
  EXPECT_TRUE(h.program->Finished());
}

// Send returns once the loop took the message, and at once after the program has ended.
// Shows whether its renderer takes the background for dark.
class Shade final : public Model {
 public:
  explicit Shade(std::shared_ptr<StyleRenderer> r) : r_(std::move(r)) {}
  std::vector<std::string> keys;
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    if (const auto* k = As<KeyMsg>(msg)) {
      keys.push_back(k->key);
      if (k->key == "q") return Quit;
    }
    return {};
  }
  std::string View() override { return r_->HasDarkBackground() ? "shade:dark" : "shade:light"; }

 private:
  std::shared_ptr<StyleRenderer> r_;
};

// The terminal is asked for its background before the first frame; the answer (or its
// absence, within the time limit) decides the first frame; a late answer redraws; keys
// typed meanwhile are kept.
TEST(Program, AsksTheTerminalForItsBackground) {
  constexpr std::string_view kQuery = "\x1b]11;?\x1b\\\x1b[c";
  struct Case {
    std::string name;
    bool dark_before;
    std::string answer;  // fed when the query is written
    std::string later;   // fed after the first frame
    std::string first, last;
  };
  const Case cases[] = {
      {"light terminal", true, "x\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62c", "", "shade:light", "shade:light"},
      {"dark terminal", false, "\x1b]11;rgb:1c1c/1c1c/1c1c\a\x1b[?62c", "", "shade:dark", "shade:dark"},
      {"no colour answer", true, "\x1b[?1;2c", "", "shade:dark", "shade:dark"},
      {"no answer at all", true, "", "", "shade:dark", "shade:dark"},
      {"late answer", true, "", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\", "shade:dark", "shade:light"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto renderer = std::make_shared<StyleRenderer>(Profile::kAnsi, c.dark_before);
    auto model = std::make_unique<Shade>(renderer);
    Shade* shade = model.get();
    std::mutex mu;
    std::string output;
    std::shared_ptr<RemoteTerminal> terminal;
    terminal = std::make_shared<RemoteTerminal>(
        [&](std::string_view bytes) -> Status {
          {
            std::lock_guard lock(mu);
            output.append(bytes);
          }
          if (bytes.find(kQuery) != std::string_view::npos && !c.answer.empty()) terminal->Feed(c.answer);
          return {};
        },
        WindowSizeMsg{40, 10});
    auto program = std::make_shared<Program>(std::move(model), terminal,
                                             ProgramOptions{.alt_screen = true, .background = renderer});
    Status result;
    std::thread loop([&] { result = program->Run(); });
    auto shown = [&](std::string_view text) {
      for (int i = 0; i < 400; ++i) {
        {
          std::lock_guard lock(mu);
          if (output.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    };
    EXPECT_TRUE(shown("shade:"));
    if (!c.later.empty()) terminal->Feed(c.later);
    EXPECT_TRUE(shown(c.last));
    terminal->Feed("q");
    loop.join();
    ASSERT_TRUE(result);
    const auto query = output.find(kQuery);
    const auto first = output.find("shade:");
    ASSERT_NE(query, std::string::npos);
    EXPECT_LT(query, first);
    EXPECT_EQ(output.substr(first, c.first.size()), c.first);
    EXPECT_EQ(renderer->HasDarkBackground(), c.last == "shade:dark");
    const std::vector<std::string> want_keys =
        c.answer.starts_with("x") ? std::vector<std::string>{"x", "q"} : std::vector<std::string>{"q"};
    EXPECT_EQ(shade->keys, want_keys);
  }
}

TEST(Program, SendWaitsForTheLoopAndReturnsAfterTheEnd) {
  Harness h;
  h.program->Send(Hello{7});
  h.program->Send(QuitMsg{});
  ASSERT_TRUE(h.Join());
  EXPECT_NE(std::find(h.recorder->log.begin(), h.recorder->log.end(), "hello:7"), h.recorder->log.end());
  h.program->Send(Hello{8});  // lost
  h.program->Wait();
  EXPECT_TRUE(h.program->Finished());
  EXPECT_EQ(std::find(h.recorder->log.begin(), h.recorder->log.end(), "hello:8"), h.recorder->log.end());
}

// Every message of a sequence is handled before the next command runs; nested sequences
// keep their place; a quit at its end ends the program after the rest.
TEST(Program, SequenceDeliversInOrder) {
  Recorder* rec = nullptr;
  std::atomic<bool> out_of_order{false};
  auto after = [&](int n, int previous) -> Cmd {
    return [&, n, previous]() -> Msg {
      if (rec->last_hello != previous) out_of_order = true;
      return Hello{n};
    };
  };
  auto slow = [](int n) -> Cmd {
    return [n]() -> Msg {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return Hello{n};
    };
  };
  Harness h([&](const KeyMsg& k) -> Cmd {
    if (k.key != "s") return {};
    return Sequence({slow(1), after(2, 1), Sequence({after(3, 2), Batch({})}), Cmd{}, after(4, 3), [] { return Msg{}; },
                     after(5, 4), Quit});
  });
  rec = h.recorder;
  h.terminal->Feed("s");
  ASSERT_TRUE(h.Join());
  EXPECT_FALSE(out_of_order);
  std::vector<std::string> hellos;
  for (const auto& e : h.recorder->log) {
    if (e.starts_with("hello:") && e != "hello:0") hellos.push_back(e);
  }
  EXPECT_EQ(hellos, (std::vector<std::string>{"hello:1", "hello:2", "hello:3", "hello:4", "hello:5"}));
}

// The batch's three messages all arrive; the model quits on the third.
TEST(Program, BatchRunsEveryCommand) {
  int seen = 0;  // loop thread only
  Harness h(
      [](const KeyMsg& k) -> Cmd {
        return k.key == "b" ? Batch({Say(10), Say(11), Say(12)}) : Cmd{};
      },
      [&seen](int n) -> Cmd { return n >= 10 && ++seen == 3 ? Cmd(Quit) : Cmd{}; });
  h.terminal->Feed("b");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(seen, 3);
}

// A command still running when the loop ends has returned before Run does, so it never
// outlives what the caller tears down next; one that does not return is waited for briefly.
TEST(Program, RunReturnsAfterItsRunningCommands) {
  std::atomic<bool> returned{false};
  Cmd slow = [&returned]() -> Msg {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    returned = true;
    return Hello{};
  };
  Harness h([&](const KeyMsg& k) -> Cmd { return k.key == "s" ? Batch({slow, Quit}) : Cmd{}; });
  h.terminal->Feed("s");
  ASSERT_TRUE(h.Join());
  EXPECT_TRUE(returned);
}

TEST(Program, EndsWhenKilledOrWhenInputEnds) {
  {
    Harness h;
    h.program->Kill();
    auto r = h.Join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  }
  {
    Harness h;
    h.terminal->Close();
    auto r = h.Join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kClosed);
    EXPECT_TRUE(h.Output().ends_with("\x1b[?25h"));  // the terminal is restored
  }
}

// A lone ESC becomes the escape key once nothing follows it.
TEST(Program, LoneEscapeIsTheEscapeKey) {
  Harness h([](const KeyMsg& k) -> Cmd { return k.key == "esc" ? Cmd(Quit) : Cmd{}; });
  h.terminal->Feed("\x1b");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.recorder->log.back(), "key:esc");
}

// The process's own terminal: raw mode while the program runs, size changes on SIGWINCH,
// the old mode back at the end. A pseudo-terminal stands in for the tty.
TEST(Program, RunsOnATty) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  winsize ws{};
  ws.ws_col = 30;
  ws.ws_row = 8;
  ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);

  auto model = std::make_unique<Recorder>();
  Recorder* rec = model.get();
  auto program = std::make_shared<Program>(std::move(model), OpenTty(slave, slave),
                                           ProgramOptions{.alt_screen = true, .mouse_cell_motion = true});
  // The pty's output must be read, or the program's writes would block once its buffer fills.
  std::atomic<bool> reading{true};
  std::string seen;
  std::thread drain([&] {
    char buf[4096];
    for (;;) {  // until told to stop and nothing is left to read
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        const auto n = ::read(master, buf, sizeof buf);
        if (n > 0) {
          seen.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      if (!reading) break;
    }
  });
  Status result;
  std::thread loop([&] { result = program->Run(); });
  program->Send(Hello{1});
  termios during{};
  ASSERT_EQ(::tcgetattr(slave, &during), 0);
  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
  ws.ws_col = 50;
  ws.ws_row = 12;
  ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
  ::raise(SIGWINCH);
  ASSERT_EQ(::write(master, "\x1b[<0;3;2Mq", 10), 10);
  loop.join();
  EXPECT_TRUE(result) << result.error().message();
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ICANON);
  reading = false;
  drain.join();
  EXPECT_NE(seen.find("\x1b[?1002h"), std::string::npos);
  const auto& log = rec->log;
  EXPECT_EQ(log.front(), "size:30x8");
  EXPECT_NE(std::find(log.begin(), log.end(), "size:50x12"), log.end());
  auto pos = [&](const std::string& e) { return std::find(log.begin(), log.end(), e) - log.begin(); };
  EXPECT_LT(pos("mouse:2,1"), pos("key:q")) << testing::PrintToString(log);
  EXPECT_LT(pos("key:q"), static_cast<long>(log.size()));
  ::close(slave);
  ::close(master);
}

TEST(Program, NeedsATtyForTheProcessTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Program p(std::make_unique<Recorder>(), OpenTty(fds[0], fds[1]), {});
  auto r = p.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
  EXPECT_TRUE(p.Finished());
  p.Send(Hello{1});  // returns at once
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace platform::tui
