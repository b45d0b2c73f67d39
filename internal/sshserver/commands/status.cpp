#include "internal/sshserver/commands/status.h"

#include <dirent.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <optional>

#include "internal/base/base.h"
#include "internal/envoy/admin/admin.h"
#include "internal/envoy/proxy/proxy.h"
#include "internal/storage/storage.h"
#include "internal/system/process/process.h"
#include "platform/base/format.h"
#include "platform/json/writer.h"

namespace qx::sshserver::commands {
namespace {

using platform::Result;
using platform::Status;

std::string WorkingDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

void WriteHost(platform::json::Writer& w, const std::string& cwd) {
  struct statvfs fs {};
  if (cwd.empty() || ::statvfs(cwd.c_str(), &fs) != 0) {
    w.Key("host").Null();
    return;
  }
  const double used = fs.f_blocks == 0 ? 0 : 1.0 - static_cast<double>(fs.f_bavail) / static_cast<double>(fs.f_blocks);
  w.Key("host").BeginObject();
  w.Key("cpus").Int(system::process::CpuCount());
  w.Member("host", system::process::Hostname()).Member("user", system::process::Username());
  w.Member("machine", system::process::UnameM()).Member("system", system::process::UnameSR());
  w.Key("total_blocks").Uint(fs.f_blocks).Key("available_blocks").Uint(fs.f_bavail);
  w.Key("block_bytes").Int(static_cast<int64_t>(fs.f_bsize));
  w.Key("percent_used").Double(std::round(used * 10000) / 100);  // std::round: half away from zero
  w.EndObject();
}

void WriteProcess(platform::json::Writer& w, const std::string& cwd) {
  const auto since = std::chrono::duration<double>(std::chrono::system_clock::now() - system::process::StartTime());
  const auto memory = system::process::ProcessMemoryUsage(::getpid());
  w.Key("process").BeginObject();
  w.Member("start", system::process::FormatStartTime());
  w.Key("seconds").Int(static_cast<int64_t>(std::llround(since.count())));
  w.Key("fibers").Int(system::process::LiveThreads());
  w.Member("cwd", cwd);
  w.Key("pid").Int(::getpid());
  w.Key("memory").Uint(memory.value_or(0));
  w.EndObject();
}

// Envoy's server information, retried; none when Envoy does not answer.
std::optional<envoy::admin::ServerInfo> EnvoyInfo() {
  auto info = envoy::admin::Retry<envoy::admin::ServerInfo>(
      [] { return envoy::admin::GetServerInfo(platform::Context::Background()); });
  if (!info) return std::nullopt;
  return *info;
}

void WriteEnvoy(platform::json::Writer& w) {
  const int pid = envoy::proxy::Pid();
  const auto memory = pid > 0 ? system::process::ProcessMemoryUsage(pid) : platform::Result<uint64_t>(0);
  w.Key("envoy").BeginObject();
  w.Key("pid").Int(pid);
  w.Key("memory").Uint(memory.value_or(0));
  const auto info = EnvoyInfo();
  w.Member("version", info ? info->Node.UserAgentBuildVersion.Version.String() : "");
  w.Member("program", info ? info->Program() : "");  // says when the stand-in runs in Envoy's place
  w.EndObject();
}

}  // namespace

std::string StatusDocument() {
  const std::string cwd = WorkingDirectory();
  platform::json::Writer w(2);
  w.BeginObject();
  WriteHost(w, cwd);
  WriteProcess(w, cwd);
  WriteEnvoy(w);
  w.Key("storage");
  storage::WriteJson(w, storage::StatusInfo());
  w.Member("version", system::process::Identifier());
  w.EndObject();
  return w.Take();
}

std::unique_ptr<Command> StatusCommand() {
  return std::make_unique<Command>("status", "QX status", NoArgs(),
                                   [](Command& c, const Args&) { return c.Print(StatusDocument() + "\n"); });
}

}  // namespace qx::sshserver::commands
