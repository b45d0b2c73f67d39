// A small mutation fuzzer for g++ builds: replays a corpus through the target's
// LLVMFuzzerTestOneInput, then mutates it until a time budget runs out. With
// -fsanitize-coverage=trace-pc,trace-cmp on the code under test it keeps inputs
// that reach new edges and takes compared constants as tokens; without it, it
// mutates the seeds blindly.
//
// Flags follow libFuzzer's spelling, so one command line drives either:
//   target [-max_total_time=S] [-runs=N] [-timeout=S] [-rss_limit_mb=M]
//          [-max_len=N] [-seed=N] [-artifact_prefix=P] [-print_final_stats=1]
//          DIR_OR_FILE...
// A file argument (not a directory) is run once and nothing is mutated.
//
// Exit status: 0 done, 70 time-out, 71 memory ceiling, 2 bad usage. A crash ends the
// process by its signal, a sanitizer report with the sanitizer's status.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace tools::fuzz {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Bytes = std::vector<uint8_t>;

constexpr int kExitTimeout = 70;
constexpr int kExitOom = 71;
constexpr size_t kMapSize = 1 << 16;

// Edge counters written by the coverage callbacks (one run at a time).
uint8_t g_map[kMapSize];
thread_local uintptr_t g_prev_pc = 0;
// Constants seen in comparisons: a small ring the mutator draws tokens from.
constexpr size_t kCmpSlots = 512;
std::array<uint64_t, kCmpSlots> g_cmp_values{};
std::array<uint8_t, kCmpSlots> g_cmp_widths{};
std::atomic<size_t> g_cmp_next{0};
bool g_collect = false;

struct Options {
  Seconds max_total_time{0};  // 0 means replay only unless -runs asks for more
  long long runs = -1;
  Seconds timeout{10};
  long rss_limit_mb = 2048;
  size_t max_len = 0;  // 0: chosen from the corpus
  unsigned seed = 0;
  std::string artifact_prefix = "./";
  bool print_final_stats = false;
  std::vector<std::string> inputs;
};

// The input being run, for the crash and time-out reports.
std::atomic<const uint8_t*> g_current_data{nullptr};
std::atomic<size_t> g_current_size{0};
std::atomic<Clock::time_point> g_run_started{};  // the epoch between runs
std::string g_artifact_prefix = "./";

uint64_t Fnv1a(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Writes the current input as PREFIX+KIND-HASH; async-signal-safe.
void WriteArtifact(const char* kind) {
  const uint8_t* data = g_current_data.load();
  size_t size = g_current_size.load();
  if (data == nullptr) return;
  char path[4096];
  uint64_t h = Fnv1a(data, size);
  static const char kHex[] = "0123456789abcdef";
  char hex[17];
  for (int i = 15; i >= 0; i--, h >>= 4) hex[i] = kHex[h & 15];
  hex[16] = 0;
  size_t n = 0;
  auto append = [&](const char* s) {
    while (*s && n + 1 < sizeof(path)) path[n++] = *s++;
  };
  append(g_artifact_prefix.c_str());
  append(kind);
  append("-");
  append(hex);
  path[n] = 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    size_t off = 0;
    while (off < size) {
      ssize_t w = write(fd, data + off, size - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    close(fd);
  }
  const char* head = "==fuzz== input written to ";
  [[maybe_unused]] ssize_t r = write(2, head, strlen(head));
  r = write(2, path, n);
  r = write(2, "\n", 1);
}

void OnSanitizerDeath() { WriteArtifact("crash"); }

void OnSignal(int sig) {
  const char* msg = "==fuzz== deadly signal\n";
  [[maybe_unused]] ssize_t r = write(2, msg, strlen(msg));
  WriteArtifact("crash");
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallCrashHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_ONSTACK;
  // The sanitizers leave abort() alone.
  sigaction(SIGABRT, &sa, nullptr);
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(OnSanitizerDeath);
    return;  // the sanitizers handle the other deadly signals and call back
  }
  static std::vector<char> alt(1 << 16);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  sigaltstack(&ss, nullptr);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
}

long RssMb() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

// Ends the process when one input runs too long or the process grows past the ceiling.
// It keeps its own copy of the limits: it runs on while exit handlers run after main.
void Watchdog(const Options opt) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Clock::time_point started = g_run_started.load();
    if (started != Clock::time_point{} && opt.timeout > Seconds::zero() &&
        Seconds(Clock::now() - started) > opt.timeout) {
      fprintf(stderr, "==fuzz== ERROR: time-out: one input ran longer than %g s\n", opt.timeout.count());
      WriteArtifact("timeout");
      _exit(kExitTimeout);
    }
    long rss = RssMb();
    if (opt.rss_limit_mb > 0 && rss > opt.rss_limit_mb) {
      fprintf(stderr, "==fuzz== ERROR: out of memory: %ld MB resident, ceiling %ld MB\n", rss, opt.rss_limit_mb);
      WriteArtifact("oom");
      _exit(kExitOom);
    }
  }
}

bool ParseFlag(std::string_view arg, Options& opt) {
  auto value = [&](std::string_view name) -> const char* {
    if (arg.size() > name.size() + 1 && arg.substr(1, name.size()) == name && arg[name.size() + 1] == '=')
      return arg.data() + name.size() + 2;
    return nullptr;
  };
  if (auto v = value("max_total_time")) return opt.max_total_time = Seconds(atof(v)), true;
  if (auto v = value("runs")) return opt.runs = atoll(v), true;
  if (auto v = value("timeout")) return opt.timeout = Seconds(atof(v)), true;
  if (auto v = value("rss_limit_mb")) return opt.rss_limit_mb = atol(v), true;
  if (auto v = value("max_len")) return opt.max_len = static_cast<size_t>(atoll(v)), true;
  if (auto v = value("seed")) return opt.seed = static_cast<unsigned>(atoll(v)), true;
  if (auto v = value("artifact_prefix")) return opt.artifact_prefix = v, true;
  if (auto v = value("print_final_stats")) return opt.print_final_stats = atoi(v) != 0, true;
  return false;
}

bool ReadFile(const std::string& path, Bytes& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return true;
}

// Every regular file below `dir`, sorted, so a replay is repeatable.
void ListFiles(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(path, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(path);
    }
  }
}

// Hit counts folded into classes, so a loop that runs once more is not new.
uint8_t Bucket(uint8_t hits) {
  if (hits == 0) return 0;
  if (hits <= 3) return static_cast<uint8_t>(1u << (hits - 1));
  if (hits <= 7) return 8;
  if (hits <= 15) return 16;
  if (hits <= 31) return 32;
  if (hits <= 127) return 64;
  return 128;
}

class Fuzzer {
 public:
  explicit Fuzzer(const Options& opt) : opt_(opt), rng_(opt.seed ? opt.seed : std::random_device{}()) {}

  // Runs one input; true when it reached an edge class not seen before.
  bool Run(const Bytes& input) {
    // A copy of exactly the input's size, so reads past its end are caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() ? input.size() : 1]);
    if (!input.empty()) memcpy(copy.get(), input.data(), input.size());
    g_current_data = copy.get();
    g_current_size = input.size();
    memset(g_map, 0, sizeof(g_map));
    g_prev_pc = 0;
    g_collect = true;
    g_run_started = Clock::now();
    LLVMFuzzerTestOneInput(copy.get(), input.size());
    g_run_started = Clock::time_point{};
    g_collect = false;
    runs_++;
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; i++) {
      uint8_t b = Bucket(g_map[i]);
      if ((b & ~seen_[i]) != 0) {
        if (seen_[i] == 0) edges_++;
        seen_[i] |= b;
        fresh = true;
      }
    }
    g_current_data = nullptr;
    return fresh;
  }

  void AddToCorpus(Bytes input) {
    max_seed_len_ = std::max(max_seed_len_, input.size());
    corpus_.push_back(std::move(input));
  }

  size_t CorpusSize() const { return corpus_.size(); }
  long long Runs() const { return runs_; }
  size_t Edges() const { return edges_; }

  size_t MaxLen() const {
    if (opt_.max_len) return opt_.max_len;
    return std::clamp<size_t>(max_seed_len_ * 2, 4096, 1 << 20);
  }

  Bytes Mutant() {
    Bytes out = corpus_.empty() ? Bytes{} : corpus_[Pick(corpus_.size())];
    int steps = 1 + static_cast<int>(Pick(5));
    for (int i = 0; i < steps; i++) MutateOnce(out);
    if (out.size() > MaxLen()) out.resize(MaxLen());
    return out;
  }

 private:
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  uint8_t RandByte() { return static_cast<uint8_t>(Pick(256)); }

  void InsertBytes(Bytes& b, size_t at, const uint8_t* p, size_t n) { b.insert(b.begin() + at, p, p + n); }

  void MutateOnce(Bytes& b) {
    static const uint64_t kInteresting[] = {0,
                                            1,
                                            0x7f,
                                            0x80,
                                            0xff,
                                            0x100,
                                            0x7fff,
                                            0x8000,
                                            0xffff,
                                            0x10000,
                                            0x7fffffff,
                                            0x80000000,
                                            0xffffffff,
                                            0x7fffffffffffffffull,
                                            0xffffffffffffffffull,
                                            16384,
                                            65535,
                                            1000000};
    static const char* kTexts[] = {"{",    "}",    "[",  "]",   "\"",      "\\",   "\n",       "\r\n",
                                   "\t",   " ",    ",",  ":",   "=",       "0",    "-1",       "1e999",
                                   "null", "true", "${", "%{",  "<<EOF\n", "\xff", "\xc3\xa9", "\xed\xa0\x80",
                                   "\x00", "/",    "..", "%00", "\\u0000"};
    size_t size = b.size();
    switch (Pick(12)) {
      case 0:  // erase a range
        if (size) {
          size_t at = Pick(size), n = 1 + Pick(std::min<size_t>(size - at, 64));
          b.erase(b.begin() + at, b.begin() + at + n);
        }
        break;
      case 1: {  // insert random bytes
        size_t n = 1 + Pick(16), at = Pick(size + 1);
        Bytes r(n);
        for (auto& x : r) x = RandByte();
        InsertBytes(b, at, r.data(), n);
        break;
      }
      case 2: {  // insert a repeated byte
        size_t n = 1 + Pick(Pick(2) ? 8 : 512), at = Pick(size + 1);
        b.insert(b.begin() + at, n, Pick(2) ? RandByte() : b.empty() ? 0 : b[Pick(size)]);
        break;
      }
      case 3:  // flip a bit
        if (size) b[Pick(size)] ^= static_cast<uint8_t>(1u << Pick(8));
        break;
      case 4:  // set a byte
        if (size) b[Pick(size)] = RandByte();
        break;
      case 5:  // add to a byte
        if (size) b[Pick(size)] += static_cast<uint8_t>(Pick(33)) - 16;
        break;
      case 6: {  // an interesting integer, little or big endian
        uint64_t v = kInteresting[Pick(std::size(kInteresting))];
        size_t width = size_t{1} << Pick(4);
        if (size < width) break;
        size_t at = Pick(size - width + 1);
        bool big = Pick(2);
        for (size_t i = 0; i < width; i++) b[at + (big ? width - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
        break;
      }
      case 7: {  // copy a part of itself elsewhere
        if (size < 2) break;
        size_t from = Pick(size), n = 1 + Pick(std::min<size_t>(size - from, 256)), to = Pick(size + 1);
        Bytes part(b.begin() + from, b.begin() + from + n);
        if (Pick(2)) {
          InsertBytes(b, to, part.data(), n);
        } else {
          for (size_t i = 0; i < n && to + i < b.size(); i++) b[to + i] = part[i];
        }
        break;
      }
      case 8: {  // a token seen in a comparison
        size_t slots = std::min(g_cmp_next.load(), kCmpSlots);
        if (slots == 0) break;
        size_t k = Pick(slots);
        uint64_t v = g_cmp_values[k];
        size_t width = g_cmp_widths[k];
        uint8_t tok[8];
        for (size_t i = 0; i < width; i++) tok[i] = static_cast<uint8_t>(v >> (8 * i));
        size_t at = Pick(size + 1);
        if (Pick(2) && size >= width) {
          at = Pick(size - width + 1);
          memcpy(b.data() + at, tok, width);
        } else {
          InsertBytes(b, at, tok, width);
        }
        break;
      }
      case 9: {  // a syntax token
        const char* t = kTexts[Pick(std::size(kTexts))];
        size_t n = std::max<size_t>(strlen(t), 1);
        InsertBytes(b, Pick(size + 1), reinterpret_cast<const uint8_t*>(t), n);
        break;
      }
      case 10: {  // splice with another corpus entry
        if (corpus_.empty()) break;
        const Bytes& other = corpus_[Pick(corpus_.size())];
        if (other.empty()) break;
        size_t from = Pick(other.size()), n = 1 + Pick(other.size() - from);
        size_t at = Pick(size + 1);
        if (Pick(2)) b.resize(at);
        InsertBytes(b, std::min(at, b.size()), other.data() + from, n);
        break;
      }
      case 11: {  // change a decimal number in text
        if (!size) break;
        size_t at = Pick(size);
        while (at < size && !isdigit(b[at])) at++;
        if (at == size) break;
        size_t end = at;
        while (end < size && isdigit(b[end])) end++;
        static const char* kNumbers[] = {"0",
                                         "1",
                                         "65535",
                                         "65536",
                                         "2147483647",
                                         "2147483648",
                                         "4294967296",
                                         "18446744073709551616",
                                         "99999999999999999999"};
        std::string s = Pick(3) ? std::to_string(Pick(1000)) : kNumbers[Pick(std::size(kNumbers))];
        b.erase(b.begin() + at, b.begin() + end);
        InsertBytes(b, at, reinterpret_cast<const uint8_t*>(s.data()), s.size());
        break;
      }
    }
  }

  const Options& opt_;
  std::mt19937_64 rng_;
  std::vector<Bytes> corpus_;
  size_t max_seed_len_ = 0;
  std::array<uint8_t, kMapSize> seen_{};
  long long runs_ = 0;
  size_t edges_ = 0;
};

}  // namespace

// Coverage callbacks for -fsanitize-coverage=trace-pc,trace-cmp. This file is built
// without that flag, so they never call themselves. C linkage keeps their names global.
extern "C" {
void __sanitizer_cov_trace_pc() {
  if (!g_collect) return;
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  size_t idx = ((pc * 0x9E3779B97F4A7C15ull) >> 48) ^ g_prev_pc;
  idx &= kMapSize - 1;
  if (g_map[idx] != 255) g_map[idx]++;
  g_prev_pc = ((pc * 0x9E3779B97F4A7C15ull) >> 49) & (kMapSize - 1);
}

static void NoteConstant(uint64_t v, uint8_t width) {
  if (!g_collect || v == 0) return;
  size_t k = g_cmp_next.fetch_add(1, std::memory_order_relaxed) % kCmpSlots;
  g_cmp_values[k] = v;
  g_cmp_widths[k] = width;
}

void __sanitizer_cov_trace_cmp1(uint8_t, uint8_t) {}
void __sanitizer_cov_trace_cmp2(uint16_t, uint16_t) {}
void __sanitizer_cov_trace_cmp4(uint32_t, uint32_t) {}
void __sanitizer_cov_trace_cmp8(uint64_t, uint64_t) {}
void __sanitizer_cov_trace_const_cmp1(uint8_t a, uint8_t) { NoteConstant(a, 1); }
void __sanitizer_cov_trace_const_cmp2(uint16_t a, uint16_t) { NoteConstant(a, 2); }
void __sanitizer_cov_trace_const_cmp4(uint32_t a, uint32_t) { NoteConstant(a, 4); }
void __sanitizer_cov_trace_const_cmp8(uint64_t a, uint64_t) { NoteConstant(a, 8); }
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
void __sanitizer_cov_trace_switch(uint64_t val, uint64_t* cases) {
  // cases[0]: number of cases, cases[1]: operand width in bits, then the case values.
  uint8_t width = static_cast<uint8_t>(std::clamp<uint64_t>(cases[1] / 8, 1, 8));
  for (uint64_t i = 0; i < cases[0] && i < 8; i++) NoteConstant(cases[2 + i], width);
  (void)val;
}
}

int Main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-")) {
      if (!ParseFlag(arg, opt)) {
        fprintf(stderr, "unknown flag %s\n", argv[i]);
        return 2;
      }
    } else {
      opt.inputs.emplace_back(arg);
    }
  }
  g_artifact_prefix = opt.artifact_prefix;
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  InstallCrashHandlers();
  std::thread(Watchdog, opt).detach();

  Fuzzer fuzzer(opt);
  std::vector<std::string> files;
  bool only_files = !opt.inputs.empty();
  for (const auto& in : opt.inputs) {
    struct stat st {};
    if (stat(in.c_str(), &st) != 0) {
      fprintf(stderr, "==fuzz== cannot read %s\n", in.c_str());
      return 2;
    }
    if (S_ISDIR(st.st_mode)) {
      only_files = false;
      ListFiles(in, files);
    } else {
      files.push_back(in);
    }
  }

  auto start = Clock::now();
  auto elapsed = [&] { return Seconds(Clock::now() - start); };
  Bytes data;
  // Replay: every input once; the empty input too.
  fuzzer.Run(Bytes{});
  fuzzer.AddToCorpus(Bytes{});
  for (const auto& f : files) {
    if (!ReadFile(f, data)) continue;
    fuzzer.Run(data);
    fuzzer.AddToCorpus(data);
  }
  long long replayed = fuzzer.Runs();
  fprintf(stderr, "==fuzz== replayed %lld inputs in %.1f s, %zu edges\n", replayed, elapsed().count(), fuzzer.Edges());

  if (!only_files && (opt.max_total_time > Seconds::zero() || opt.runs > 0)) {
    Seconds last_report{0};
    for (;;) {
      if (opt.max_total_time > Seconds::zero() && elapsed() >= opt.max_total_time) break;
      if (opt.runs > 0 && fuzzer.Runs() - replayed >= opt.runs) break;
      Bytes m = fuzzer.Mutant();
      if (fuzzer.Run(m)) fuzzer.AddToCorpus(std::move(m));
      if (elapsed() - last_report >= std::chrono::seconds(10)) {
        last_report = elapsed();
        fprintf(stderr, "==fuzz== #%lld edges: %zu corpus: %zu exec/s: %.0f rss: %ld MB\n", fuzzer.Runs(),
                fuzzer.Edges(), fuzzer.CorpusSize(), fuzzer.Runs() / std::max(elapsed().count(), 1e-3), RssMb());
      }
    }
  }
  fprintf(stderr, "==fuzz== done: %lld runs in %.1f s, %zu edges, corpus %zu, no finding\n", fuzzer.Runs(),
          elapsed().count(), fuzzer.Edges(), fuzzer.CorpusSize());
  if (opt.print_final_stats) printf("stat::number_of_executed_units: %lld\n", fuzzer.Runs());
  return 0;
}

}  // namespace tools::fuzz

int main(int argc, char** argv) { return tools::fuzz::Main(argc, argv); }
