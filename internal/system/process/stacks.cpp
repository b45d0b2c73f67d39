// StackTraces: the frames of every thread of the process, taken by a signal that each
// thread answers in its own handler.
#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/system/process/process.h"
#include "platform/base/format.h"

namespace qx::system::process {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxThreads = 1024;    // threads whose frames one dump takes
constexpr int kMaxFrames = 64;       // frames per thread
constexpr int kHandlerFrames = 2;    // of those, the signal handler's and its trampoline
constexpr auto kAnswerWait = 500ms;  // for all threads of one dump together
constexpr auto kLateWriterWait = 100ms;

// One thread's answer. The slots are static, so a handler that answers after its dump
// gave up never writes into freed memory.
enum SlotState : int { kIdle, kAsked, kWriting, kDone };
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{kIdle};
  int depth = 0;
  void* frames[kMaxFrames];
};
Slot slots[kMaxThreads];
std::mutex dump_mu;  // one dump at a time

int DumpSignal() { return SIGRTMIN + 7; }

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Async-signal-safe: backtrace was called once before (it loads its unwinder then), and
// the slot is claimed before it is written.
void OnDumpSignal(int) {
  const int saved_errno = errno;
  const pid_t self = ThreadId();
  for (auto& slot : slots) {
    if (slot.tid.load(std::memory_order_acquire) != self) continue;
    int asked = kAsked;
    if (slot.state.compare_exchange_strong(asked, kWriting, std::memory_order_acq_rel)) {
      slot.depth = ::backtrace(slot.frames, kMaxFrames);
      slot.state.store(kDone, std::memory_order_release);
    }
    break;
  }
  errno = saved_errno;
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[2];
    ::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = OnDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(DumpSignal(), &sa, nullptr);
  });
}

// Name (comm) and state letter of one thread, from its stat line "tid (comm) S ...".
std::pair<std::string, std::string> Describe(pid_t tid) {
  std::string stat;
  std::getline(std::ifstream(platform::Sprintf("/proc/self/task/%d/stat", tid)), stat);
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {"?", "?"};
  std::string name = stat.substr(open + 1, close - open - 1);
  std::string state = close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
  return {name.empty() ? "?" : name, state};
}

// "binary(mangled+0x1f) [0x...]" with the name demangled where it can be.
std::string Demangle(const char* symbol) {
  std::string s(symbol);
  const auto open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  int status = 0;
  char* name = abi::__cxa_demangle(s.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr, &status);
  if (status == 0 && name) s = s.substr(0, open + 1) + name + s.substr(plus);
  std::free(name);
  return s;
}

void AppendFrames(std::string& out, void* const* frames, int depth) {
  char** symbols = ::backtrace_symbols(frames, depth);
  for (int i = 0; i < depth; ++i) {
    out += "  ";
    out += symbols ? Demangle(symbols[i]) : platform::Sprintf("%p", frames[i]);
    out += "\n";
  }
  std::free(symbols);
}

// Makes every slot free for a new dump; a handler still writing from an earlier dump is
// given a moment, and its slot is left alone if it does not finish.
std::vector<Slot*> FreeSlots() {
  const auto deadline = std::chrono::steady_clock::now() + kLateWriterWait;
  std::vector<Slot*> free;
  for (auto& slot : slots) {
    while (slot.state.load(std::memory_order_acquire) == kWriting && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    int state = slot.state.load(std::memory_order_acquire);
    if (state == kWriting) continue;
    if (!slot.state.compare_exchange_strong(state, kIdle)) continue;
    slot.tid.store(0, std::memory_order_release);
    free.push_back(&slot);
  }
  return free;
}

}  // namespace

std::string StackTraces(size_t max_bytes) {
  std::lock_guard lock(dump_mu);
  Install();
  const pid_t self = ThreadId();
  const auto tids = ThreadIds();
  // 1. Ask every other thread for its frames.
  auto free = FreeSlots();
  std::vector<Slot*> asked(tids.size(), nullptr);
  size_t next = 0;
  for (size_t i = 0; i < tids.size(); ++i) {
    if (tids[i] == self || next == free.size()) continue;
    Slot* slot = free[next++];
    slot->depth = 0;
    slot->state.store(kAsked, std::memory_order_release);
    slot->tid.store(tids[i], std::memory_order_release);
    if (::syscall(SYS_tgkill, ::getpid(), tids[i], DumpSignal()) != 0) {
      slot->state.store(kIdle, std::memory_order_release);
      continue;
    }
    asked[i] = slot;
  }
  // 2. Wait for the answers, within the bound.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    const bool all = std::all_of(asked.begin(), asked.end(),
                                 [](Slot* s) { return !s || s->state.load(std::memory_order_acquire) == kDone; });
    if (all || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  // 3. Write each thread: id, name, state, frames.
  std::string out;
  for (size_t i = 0; i < tids.size() && out.size() < max_bytes; ++i) {
    const auto [name, state] = Describe(tids[i]);
    out += platform::Sprintf("thread %d [%s] state %s%s\n", tids[i], name, state, tids[i] == self ? " (dumping)" : "");
    if (tids[i] == self) {
      void* frames[kMaxFrames];
      AppendFrames(out, frames, ::backtrace(frames, kMaxFrames));
    } else if (!asked[i]) {
      out += platform::Sprintf("  (frames not taken: more than %d threads)\n", kMaxThreads);
    } else {
      int s = kAsked;
      // A slot still only asked is taken back, so that its handler writes nothing.
      if (asked[i]->state.compare_exchange_strong(s, kIdle) || s != kDone) {
        out += "  (no answer)\n";
      } else {
        // The first frames are the handler's own and the signal's return trampoline.
        const int skip = std::min(asked[i]->depth, kHandlerFrames);
        AppendFrames(out, asked[i]->frames + skip, asked[i]->depth - skip);
      }
    }
    out += "\n";
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace qx::system::process
