#include "internal/auth/atproto/testing/peers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/auth/atproto/resolve/resolve.h"
#include "internal/auth/atproto/resolve/testing.h"
#include "platform/base/context.h"
#include "platform/curl/client.h"
#include "platform/curl/testing.h"

extern char** environ;

namespace qx::auth::atproto::testing {

namespace {

const std::string kScripts = ATPROTO_TESTING_DIR;

// Runs argv, returns its standard output; the status is non-zero on failure.
std::string run(const std::vector<std::string>& args, int* status) {
  int fds[2];
  *status = -1;
  if (pipe(fds) != 0) return "";
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    waitpid(pid, status, 0);
  }
  close(fds[0]);
  return out;
}

}  // namespace

Peers::Peers(std::vector<std::string> names) {
  names.push_back("control.test");
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
  std::ofstream(dir_ + "/ext.cnf") << san << "\n";
  const std::string script =
      "cd '" + dir_ +
      "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-subj /CN=qx-atproto-test-ca -days 1 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout peer.key -out peer.csr "
      "-subj /CN=atproto.test 2>/dev/null && "
      "openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out peer.pem -days 1 "
      "-extfile ext.cnf 2>/dev/null";
  if (std::system(script.c_str()) != 0) {
    failure_ = "openssl could not make the test certificates";
    return;
  }

  int fds[2];
  if (pipe(fds) != 0) {
    failure_ = "pipe failed";
    return;
  }
  std::vector<std::string> args = {"/usr/bin/python3", "-u", kScripts + "/atproto_peer.py", dir_ + "/peer.pem",
                                   dir_ + "/peer.key"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    failure_ = "python3 could not be started";
    return;
  }
  FILE* out = fdopen(fds[0], "r");
  if (out == nullptr || std::fscanf(out, "%d %d", &https_port_, &dns_port_) != 2) failure_ = "peer gave no ports";
  if (out != nullptr) std::fclose(out);
  if (!failure_.empty()) return;

  platform::curl::TestOverrides overrides{.ca_file = dir_ + "/ca.pem"};
  for (const auto& n : names) {
    overrides.connect_to.push_back(n + ":443:127.0.0.1:" + std::to_string(https_port_));
  }
  platform::curl::SetTestOverrides(std::move(overrides));
  resolve::SetSettings(
      {.plc_directory = "https://plc.test", .nameservers = {"127.0.0.1:" + std::to_string(dns_port_)}});
}

Peers::~Peers() {
  platform::curl::ResetTestOverrides();
  resolve::ResetSettings();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

platform::Status Peers::Configure(const nlohmann::json& config) {
  platform::curl::Client client;
  auto r = client.Do(platform::Context::Background(),
                     {.method = "POST", .url = "https://control.test/_config", .body = config.dump()});
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return platform::Fail("peer refused the configuration: " + r->body);
  return {};
}

nlohmann::json Peers::Log() {
  platform::curl::Client client;
  auto r = client.Get(platform::Context::Background(), "https://control.test/_log");
  if (!r || r->status != 200) return nlohmann::json::array();
  return nlohmann::json::parse(r->body, nullptr, false);
}

nlohmann::json VerifyJws(const std::string& token, const std::string& public_jwk) {
  std::vector<std::string> args = {"/usr/bin/python3", kScripts + "/verify_jws.py", token};
  if (!public_jwk.empty()) args.push_back(public_jwk);
  int status = 0;
  const std::string out = run(args, &status);
  if (status != 0) return {{"error", "verify_jws.py failed"}};
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace qx::auth::atproto::testing
