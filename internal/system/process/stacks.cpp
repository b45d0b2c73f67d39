// StackTraces: the frames of every thread of the process, taken by a signal that each
// thread answers in its own handler.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

// The function symbols of the running program's own symbol table (.symtab), which the
// dynamic linker does not see unless the program exports them: address (relative to the
// load address for a position-independent program), size, name. Read once, from the
// file mapped for the life of the process.
struct ElfSymbol {
  uintptr_t address;
  uintptr_t size;
  const char* name;
};
struct ProgramSymbols {
  bool relative = false;             // ET_DYN: addresses are offsets from the load address
  std::vector<ElfSymbol> functions;  // sorted by address
};

const ProgramSymbols& OwnSymbols() {
  static const ProgramSymbols* symbols = [] {
    auto* out = new ProgramSymbols();  // never destroyed: used until exit
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(Elf64_Ehdr)) {
      map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return out;
    const size_t size = static_cast<size_t>(st.st_size);
    const auto* base = static_cast<const char*>(map);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    const bool valid = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
                       eh->e_shentsize == sizeof(Elf64_Shdr) && eh->e_shoff < size &&
                       eh->e_shnum <= (size - eh->e_shoff) / sizeof(Elf64_Shdr);
    if (!valid) {
      ::munmap(map, size);
      return out;
    }
    out->relative = eh->e_type == ET_DYN;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      const Elf64_Shdr& sh = sections[i];
      if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh->e_shnum || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
      const Elf64_Shdr& strings = sections[sh.sh_link];
      if (sh.sh_offset > size || sh.sh_size > size - sh.sh_offset || strings.sh_offset > size ||
          strings.sh_size > size - strings.sh_offset || strings.sh_size == 0 ||
          base[strings.sh_offset + strings.sh_size - 1] != '\0') {
        continue;
      }
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh.sh_offset);
      for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
        const Elf64_Sym& sym = syms[k];
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strings.sh_size) continue;
        out->functions.push_back({sym.st_value, sym.st_size, base + strings.sh_offset + sym.st_name});
      }
    }
    std::sort(out->functions.begin(), out->functions.end(),
              [](const ElfSymbol& a, const ElfSymbol& b) { return a.address < b.address; });
    return out;
  }();
  return *symbols;
}

// The symbol of the program's own table that holds `address`; null when none does.
const ElfSymbol* FindOwnSymbol(uintptr_t address) {
  const auto& fns = OwnSymbols().functions;
  auto it =
      std::upper_bound(fns.begin(), fns.end(), address, [](uintptr_t a, const ElfSymbol& s) { return a < s.address; });
  if (it == fns.begin()) return nullptr;
  --it;
  return address - it->address < std::max<uintptr_t>(it->size, 1) ? &*it : nullptr;
}

std::string Demangled(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && readable ? readable : name;
  std::free(readable);
  return out;
}

// "object(function+0x1f) [0x...]": the function from the dynamic symbols, else from the
// program's own symbol table, demangled; "object(+0x...)" when neither names it.
std::string Frame(void* frame) {
  const auto address = reinterpret_cast<uintptr_t>(frame);
  Dl_info info{};
  if (::dladdr(frame, &info) == 0 || info.dli_fname == nullptr) return platform::Sprintf("[0x%x]", address);
  const auto object_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    return platform::Sprintf("%s(%s+0x%x) [0x%x]", info.dli_fname, Demangled(info.dli_sname),
                             address - reinterpret_cast<uintptr_t>(info.dli_saddr), address);
  }
  Dl_info program{};
  static const int program_marker = 0;
  if (::dladdr(&program_marker, &program) != 0 && program.dli_fbase == info.dli_fbase) {
    const uintptr_t in_file = OwnSymbols().relative ? address - object_base : address;
    if (const ElfSymbol* sym = FindOwnSymbol(in_file)) {
      return platform::Sprintf("%s(%s+0x%x) [0x%x]", info.dli_fname, Demangled(sym->name), in_file - sym->address,
                               address);
    }
  }
  return platform::Sprintf("%s(+0x%x) [0x%x]", info.dli_fname, address - object_base, address);
}

void AppendFrames(std::string& out, void* const* frames, int depth) {
  for (int i = 0; i < depth; ++i) {
    out += "  ";
    out += Frame(frames[i]);
    out += "\n";
  }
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
