#include "platform/tui/program.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/tui/input.h"
#include "platform/tui/renderer.h"

namespace platform::tui {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes the terminal delivered; decoded on the loop.
struct InputBytes {
  std::string bytes;
};
// The terminal's input ended.
struct InputClosed {};

// How a message handed to the loop has fared.
struct Ticket {
  bool taken = false;
  bool handled = false;
};

struct Item {
  Msg msg;
  std::shared_ptr<Ticket> ticket;  // null when nobody waits
};

// Pool threads: started on demand while none is idle, up to this many.
constexpr int kMaxPoolThreads = 16;
// After the loop ends, commands still running get this long to return before Run does
// (what they use may be torn down once the process goes on to exit).
constexpr auto kCommandDrain = std::chrono::seconds(2);
// A partial escape sequence with nothing after it for this long is taken as it is.
constexpr auto kEscapeWait = std::chrono::milliseconds(50);
// Frames are drawn at most this often while messages keep coming.
constexpr auto kFrameInterval = std::chrono::milliseconds(16);
// The background colour query (OSC 11, ended by ST), then primary device attributes.
constexpr std::string_view kBackgroundQuery = "\x1b]11;?\x1b\\\x1b[c";

}  // namespace

struct Program::Core : std::enable_shared_from_this<Program::Core> {
  Core(std::unique_ptr<Model> m, std::shared_ptr<Terminal> t, ProgramOptions o)
      : model(std::move(m)), terminal(std::move(t)), options(o) {}

  std::unique_ptr<Model> model;
  std::shared_ptr<Terminal> terminal;
  ProgramOptions options;

  std::mutex mu;
  std::condition_variable loop_cv;   // the loop waits for items or a kill
  std::condition_variable state_cv;  // senders, waiters and sequences wait for tickets or the end
  std::condition_variable work_cv;   // idle pool threads wait for work or the end
  std::deque<Item> queue;
  std::deque<std::function<void(Core&)>> work;
  int threads = 0;
  int idle = 0;
  int running = 0;                     // commands being run by pool threads
  std::condition_variable drained_cv;  // the last running command returned
  bool started = false;
  bool killed = false;
  bool finished = false;
  bool dropping = false;  // Post is dropping messages (logged once per run of drops)

  // Queues msg for the loop; false once the program has ended.
  bool Post(Msg msg, std::shared_ptr<Ticket> ticket = nullptr, bool front = false) {
    std::lock_guard lock(mu);
    if (finished) return false;
    Item item{std::move(msg), std::move(ticket)};
    if (front) {
      queue.push_front(std::move(item));
    } else {
      queue.push_back(std::move(item));
    }
    loop_cv.notify_one();
    return true;
  }

  // Posts msg and waits until the loop has handled it or the program has ended.
  void PostAndWaitHandled(Msg msg) {
    auto ticket = std::make_shared<Ticket>();
    if (!Post(std::move(msg), ticket)) return;
    std::unique_lock lock(mu);
    state_cv.wait(lock, [&] { return ticket->handled || finished; });
  }

  void Spawn(std::function<void(Core&)> fn) {
    std::lock_guard lock(mu);
    if (finished) return;
    work.push_back(std::move(fn));
    if (idle == 0 && threads < kMaxPoolThreads) {
      ++threads;
      std::thread([self = shared_from_this()] {
        platform::SetThreadName("tui command");
        Worker(self);
      }).detach();
    }
    work_cv.notify_one();
  }

  // A pool thread: runs work until the program ends. Its reference keeps the core (and so
  // the model that commands may point into) alive until its command has returned.
  static void Worker(std::shared_ptr<Core> self) {
    for (;;) {
      std::function<void(Core&)> fn;
      {
        std::unique_lock lock(self->mu);
        ++self->idle;
        self->work_cv.wait(lock, [&] { return self->finished || !self->work.empty(); });
        --self->idle;
        if (self->finished) {
          --self->threads;
          return;
        }
        fn = std::move(self->work.front());
        self->work.pop_front();
        ++self->running;
      }
      try {
        fn(*self);
      } catch (const std::exception& e) {
        log::Errorf("tui: command failed: %s", e.what());
      }
      fn = nullptr;  // what the command held goes before it counts as returned
      std::lock_guard lock(self->mu);
      if (--self->running == 0) self->drained_cv.notify_all();
    }
  }

  void Exec(Cmd cmd) {
    if (!cmd) return;
    Spawn([cmd = std::move(cmd)](Core& core) {
      Msg msg = cmd();
      if (msg.has_value()) core.Post(std::move(msg));
    });
  }

  // Each command's message is handled before the next command starts; a nested sequence
  // runs in place.
  static void RunSequence(Core& core, const std::vector<Cmd>& cmds) {
    for (const auto& cmd : cmds) {
      if (core.Ended()) return;
      if (!cmd) continue;
      Msg msg = cmd();
      if (!msg.has_value()) continue;
      if (const auto* seq = As<SequenceMsg>(msg)) {
        RunSequence(core, seq->cmds);
      } else {
        core.PostAndWaitHandled(std::move(msg));
      }
    }
  }

  bool Ended() {
    std::lock_guard lock(mu);
    return finished;
  }

  void Finish() {
    std::lock_guard lock(mu);
    finished = true;
    queue.clear();
    work.clear();
    state_cv.notify_all();
    work_cv.notify_all();
  }

  Status Run();
  Status Loop(FrameRenderer& renderer);
  Result<std::vector<Msg>> AskBackground(InputDecoder& decoder);
};

namespace {

// What handling one message asks of the loop: nothing, or its end with this result.
using Outcome = std::optional<Status>;

}  // namespace

Status Program::Core::Run() {
  {
    std::lock_guard lock(mu);
    if (started) return Fail("tui: program already ran", ErrorKind::kInvalidArgument);
    started = true;
  }
  if (std::unique_lock lock(mu); killed) {
    lock.unlock();
    Finish();
    return Fail("tui: program was killed", ErrorKind::kCancelled);
  }
  FrameRenderer renderer({.alt_screen = options.alt_screen, .mouse_cell_motion = options.mouse_cell_motion});
  // The terminal reports until Stop below returns, so `this` outlives every event.
  TerminalEvents events{
      .input = [this](std::string_view bytes) { Post(InputBytes{std::string(bytes)}); },
      .resize =
          [this](int width, int height) {
            Post(WindowSizeMsg{width, height});
          },
      .closed = [this] { Post(InputClosed{}); },
  };
  if (auto started_ok = terminal->Start(std::move(events)); !started_ok) {
    Finish();
    return started_ok;
  }
  Status result;
  try {
    result = Loop(renderer);
  } catch (const std::exception& e) {
    result = Fail(Sprintf("tui: program failed: %s", e.what()));
  }
  (void)terminal->Write(renderer.Stop());
  terminal->Stop();
  Finish();
  std::unique_lock lock(mu);
  if (!drained_cv.wait_for(lock, kCommandDrain, [&] { return running == 0; })) {
    log::Warnf("tui: %d commands still running after the program ended", running);
  }
  return result;
}

// Asks the terminal for its background and waits for the answer, at most kBackgroundWait.
// Returns what else the terminal sent meanwhile, decoded.
Result<std::vector<Msg>> Program::Core::AskBackground(InputDecoder& decoder) {
  std::vector<Msg> other;
  if (auto w = terminal->Write(kBackgroundQuery); !w) return std::unexpected(w.error());
  const auto deadline = Clock::now() + kBackgroundWait;
  const auto input_queued = [&] {
    return killed || std::any_of(queue.begin(), queue.end(), [](const Item& i) { return As<InputBytes>(i.msg); });
  };
  for (bool answered = false; !answered;) {
    std::string bytes;
    {
      std::unique_lock lock(mu);
      if (!loop_cv.wait_until(lock, deadline, input_queued)) break;
      if (killed) return Fail("tui: program was killed", ErrorKind::kCancelled);
      for (auto it = queue.begin(); it != queue.end();) {
        if (const auto* in = As<InputBytes>(it->msg)) {
          bytes += in->bytes;
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& m : decoder.Feed(bytes)) {
      if (const auto* bg = As<BackgroundColorMsg>(m)) {
        options.background->SetHasDarkBackground(bg->Dark());
        answered = true;
      } else if (As<DeviceAttributesMsg>(m)) {
        answered = true;
      } else {
        other.push_back(std::move(m));
      }
    }
  }
  return other;
}

Status Program::Core::Loop(FrameRenderer& renderer) {
  InputDecoder decoder;
  bool dirty = true;
  auto last_frame = Clock::time_point{};
  auto render = [&]() -> Status {
    dirty = false;
    last_frame = Clock::now();
    const std::string frame = renderer.Frame(model->View());
    if (frame.empty()) return {};
    return terminal->Write(frame);
  };
  // One message for the model, or for the loop itself.
  auto handle = [&](Msg& msg) -> Outcome {
    if (As<QuitMsg>(msg)) return Status{};
    if (As<InputClosed>(msg)) return Fail("tui: terminal input ended", ErrorKind::kClosed);
    if (const auto* batch = As<BatchMsg>(msg)) {
      for (const auto& cmd : batch->cmds) Exec(cmd);
      return std::nullopt;
    }
    if (const auto* seq = As<SequenceMsg>(msg)) {
      Spawn([cmds = seq->cmds](Core& core) { RunSequence(core, cmds); });
      return std::nullopt;
    }
    if (const auto* bg = As<BackgroundColorMsg>(msg)) {  // an answer that came late
      if (options.background) options.background->SetHasDarkBackground(bg->Dark());
      dirty = true;
      return std::nullopt;
    }
    if (As<DeviceAttributesMsg>(msg)) return std::nullopt;
    if (const auto* size = As<WindowSizeMsg>(msg)) renderer.Resize(size->width, size->height);
    Exec(model->Update(msg));
    dirty = true;
    return std::nullopt;
  };
  auto handle_input = [&](std::vector<Msg> msgs) -> Outcome {
    for (auto& m : msgs) {
      if (auto end = handle(m)) return end;
    }
    return std::nullopt;
  };

  if (auto w = terminal->Write(renderer.Start()); !w) return w;
  std::vector<Msg> early;
  if (options.background) {
    auto other = AskBackground(decoder);
    if (!other) return std::unexpected(other.error());
    early = *std::move(other);
  }
  if (const auto size = terminal->Size(); size.width > 0) Post(size, nullptr, true);
  Exec(model->Init());
  for (auto& m : early) Post(std::move(m));
  for (;;) {
    std::optional<Item> item;
    {
      std::unique_lock lock(mu);
      if (queue.empty() && dirty) {
        lock.unlock();
        if (auto w = render(); !w) return w;
        lock.lock();
      }
      const auto ready = [&] { return !queue.empty() || killed; };
      if (decoder.Pending()) {
        loop_cv.wait_for(lock, kEscapeWait, ready);
      } else {
        loop_cv.wait(lock, ready);
      }
      if (killed) return Fail("tui: program was killed", ErrorKind::kCancelled);
      if (!queue.empty()) {
        item = std::move(queue.front());
        queue.pop_front();
        if (item->ticket) {
          item->ticket->taken = true;
          state_cv.notify_all();
        }
      }
    }
    Outcome end;
    if (!item) {
      end = handle_input(decoder.Flush());
    } else if (const auto* input = As<InputBytes>(item->msg)) {
      end = handle_input(decoder.Feed(input->bytes));
    } else {
      end = handle(item->msg);
    }
    if (item && item->ticket) {
      std::lock_guard lock(mu);
      item->ticket->handled = true;
      state_cv.notify_all();
    }
    if (end) return *end;
    if (dirty && Clock::now() - last_frame >= kFrameInterval) {
      if (auto w = render(); !w) return w;
    }
  }
}

Program::Program(std::unique_ptr<Model> model, std::shared_ptr<Terminal> terminal, ProgramOptions options)
    : core_(std::make_shared<Core>(std::move(model), std::move(terminal), options)) {}

Program::~Program() {
  // A program that never ran releases its queued senders; one that ran has finished.
  core_->Finish();
}

Status Program::Run() { return core_->Run(); }

void Program::Kill() {
  std::lock_guard lock(core_->mu);
  core_->killed = true;
  core_->loop_cv.notify_all();
}

void Program::Send(Msg msg) {
  auto ticket = std::make_shared<Ticket>();
  if (!core_->Post(std::move(msg), ticket)) return;
  std::unique_lock lock(core_->mu);
  core_->state_cv.wait(lock, [&] { return ticket->taken || core_->finished; });
}

void Program::Post(Msg msg) {
  const bool quit = As<QuitMsg>(msg) != nullptr;
  std::lock_guard lock(core_->mu);
  if (core_->finished) return;
  if (!quit && core_->queue.size() >= kMaxPosted) {
    if (!core_->dropping) log::Warnf("tui: the program's queue is full; messages are dropped");
    core_->dropping = true;
    return;
  }
  core_->dropping = false;
  core_->queue.push_back(Item{std::move(msg), nullptr});
  core_->loop_cv.notify_one();
}

void Program::Wait() {
  std::unique_lock lock(core_->mu);
  core_->state_cv.wait(lock, [&] { return core_->finished; });
}

bool Program::Finished() const {
  std::lock_guard lock(core_->mu);
  return core_->finished;
}

}  // namespace platform::tui
