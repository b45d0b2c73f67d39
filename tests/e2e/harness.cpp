#include "tests/e2e/harness.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tests::e2e {

std::string QxBinary() {
  const char* dir = std::getenv("QX_BUILD_DIR");
  if (!dir) throw std::runtime_error("QX_BUILD_DIR is not set");
  return std::string(dir) + "/bin/qx";
}

RunResult RunQx(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::vector<std::string>& unset) {
  std::vector<std::string> argv{QxBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, env, unset);
  auto st = c.Wait(std::chrono::seconds(60));
  // A status of -1 means that no exit status came within the 60 s.
  return {st.value_or(-1), c.Stdout(), c.Stderr()};
}

Child StartQxWithStandin(const TempDir& home, const std::vector<std::string>& args) {
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  // Throws if the link exists, so a home can be started this way only once.
  std::filesystem::create_symlink(STANDIN_BINARY, bin / "envoy");
  std::vector<std::string> argv{QxBinary(), "--home", home.str()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child(argv, {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
}

std::string Curl(const std::string& args) {
  std::string out = Capture("curl -s -i --max-time 10 " + args + " 2>&1");
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// `want` must be in lower case, because Curl lowers the whole answer: "HTTP/1.1 200" would never
// match.
std::string CurlUntil(const std::string& args, const std::string& want) {
  std::string out;
  for (int i = 0; i < 200; ++i) {
    out = Curl(args);
    if (out.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

std::string EnvoyAdmin(const TempDir& home, const std::string& path) {
  const auto admin = home.path() / "qx" / "run" / "envoy.sock";
  // The socket decides where curl connects; "socket" merely fills the URL's host part.
  return Capture("curl -s --max-time 5 --unix-socket " + admin.string() + " 'http://socket" + path + "'");
}

bool UseSshPort(const TempDir& home, int port, int base_id) {
  const auto file = home.path() / "ssh-port.hcl";
  // The temporary stream closes at the end of this statement, so qx reads a complete file.
  std::ofstream(file) << "ssh_port = " << port << "\n";
  auto r = RunQx({"--home", home.str(), "-b", std::to_string(base_id), "-c", file.string(), "-x"});
  std::filesystem::remove(file);
  return r.status == 0;
}

}  // namespace tests::e2e
