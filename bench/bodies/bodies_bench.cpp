// Peak memory of opening stored bodies in the exchange screen's display and viewer, and of
// a day's HAR archive, each beside the unbounded form it replaces, measured in one run.
//
//   bodies_bench [megabytes of inflated JSON] [archive records]
//
// Each case runs in a child process of its own; the figure is the growth of its peak
// resident set (VmHWM, reset through /proc/self/clear_refs) over its resident set before.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/worker.h"
#include "internal/encoders/aes/aes.h"
#include "internal/encoders/gzip/gunzip.h"
#include "internal/encoders/gzip/testing/gzip.h"
#include "internal/encoders/har/har.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/ui/components/outline/outline.h"
#include "internal/ui/screens/proxy.h"
#include "internal/ui/screens/traffic_body.h"
#include "platform/base/sync.h"

namespace {

namespace traffic = qx::storage::traffic;

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Runs f in a child; its peak growth in MiB, or -1 when it failed.
double PeakGrowthMiB(const std::function<void()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::fflush(stdout);  // the child must not print the parent's pending output again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmRSS");
    f();
    const long growth = StatusKb("VmHWM") - before;
    (void)!::write(fds[1], &growth, sizeof growth);
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return growth < 0 ? -1 : static_cast<double>(growth) / 1024.0;
}

std::string StoredHeaders(const std::string& content_type, bool gzip) {
  std::string out =
      R"({"headers":[{"key":"content-type","raw_value":")" + qx::encoders::aes::Base64Encode(content_type) + "\"}";
  if (gzip) out += R"(,{"key":"content-encoding","raw_value":")" + qx::encoders::aes::Base64Encode("gzip") + "\"}";
  return out + "]}";
}

void Row(const char* name, double value, const char* reference, double ref) {
  std::printf("%-44s %9.1f MiB   %-40s %9.1f MiB\n", name, value, reference, ref);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 134;
  const int records = argc > 2 ? std::atoi(argv[2]) : 400;

  // A JSON array of zeros that inflates to `mib` MiB from a small gzip body.
  std::string array = "[";
  array.reserve(mib << 20);
  while (array.size() + 2 < (mib << 20)) array += "0,";
  array += "0]";
  auto record = std::make_shared<traffic::Traffic>();
  record->ResponseHeaders = StoredHeaders("application/json", true);
  const std::string body = qx::encoders::gzip::testing::Gzip(array);
  std::printf("gzip body: %zu KB, inflating to %zu MiB\n", body.size() >> 10, array.size() >> 20);
  array.clear();
  array.shrink_to_fit();

  const double inflate_all = PeakGrowthMiB([&] {
    auto plain = qx::encoders::gzip::GUnzippedBytes(body);
    std::printf("  inflated whole: %zu bytes\n", plain.bytes.size());
  });
  const double display = PeakGrowthMiB([&] {
    auto msg = qx::ui::screens::DisplayBody("response", record, body, "Response")();
    const auto* json = platform::tui::As<qx::ui::screens::DisplayJsonMsg>(msg);
    if (json == nullptr) return;
    auto root = qx::ui::components::outline::Parse(json->Content);
    auto rows = root->Rows();
    std::printf("  displayed: %zu bytes, %zu viewer rows\n", json->Content.size(), rows.first.size());
  });
  Row("display and viewer of the gzip body", display, "inflating it whole (before: and more)", inflate_all);

  // A day of exchanges, each with 128 KB request and response bodies.
  const auto dir = std::filesystem::temp_directory_path() / ("qx-bodies-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (auto ok = traffic::SetupFile((dir / "traffic.db").string(), nullptr); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  {
    qx::base::Completion done;
    platform::WaitGroup wg;
    auto stop = traffic::Run(done, wg, "traffic recorder", {});
    for (int i = 0; i < records; ++i) {
      traffic::SaveTraffic({.Kind = 1,
                            .Time = platform::Time::Now(),
                            .Api = "api",
                            .Method = "POST",
                            .Path = "/p/" + std::to_string(i),
                            .Status = 200,
                            .Size = 128 << 10,
                            .ContentType = "application/json",
                            .RequestHeaders = StoredHeaders("application/json", false),
                            .RequestBody = std::string(128 << 10, 'q'),
                            .ResponseHeaders = StoredHeaders("application/json", false),
                            .ResponseBody = std::string(128 << 10, 'r')});
    }
    stop->Send(true);
    wg.Wait();
  }
  const auto since = platform::Time::Now() - std::chrono::hours(24);
  auto read = [&](const std::function<size_t(traffic::Rx&)>& f) {
    return PeakGrowthMiB([&] {
      auto rx = traffic::ReadOnlyConnection(platform::Context::Background(), "bench");
      if (!rx) return;
      std::printf("  %zu\n", f(*rx));
      traffic::CloseReadOnly(*rx);
    });
  };
  const double rows_with_bodies = read([&](traffic::Rx& rx) {
    auto rows = traffic::ListTrafficSinceTime(rx, since);
    return rows ? rows->size() : 0;
  });
  const double archive = read([&](traffic::Rx& rx) {
    auto har = qx::encoders::har::ArchiveForRecentTraffic(rx, since);
    return har ? har->size() : 0;
  });
  std::printf("%d records, %d MiB of stored bodies\n", records, records / 4);
  Row("daily archive", archive, "the day's rows with bodies (before)", rows_with_bodies);
  traffic::ResetForTest();
  std::filesystem::remove_all(dir);
  return 0;
}
