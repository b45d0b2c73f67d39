#pragma once
// The HTTP fuzz targets' server: one HTTP server on a unix socket in a temp dir, whose handler
// reads the request body and answers with what it saw. Feed writes bytes to a new
// connection in pieces, half-closes it and reads the answer until the server closes
// (or a few seconds pass).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/log.h"
#include "platform/http/reactor.h"
#include "platform/http/server.h"

namespace platform::http::fuzz {

class Harness {
 public:
  static std::filesystem::path Dir() {
    return std::filesystem::temp_directory_path() / ("qx-http-fuzz-" + std::to_string(getpid()));
  }

  explicit Harness(ServerOptions options) {
    (void)log::SetLevelByName("fatal");
    std::filesystem::create_directories(Dir());
    path_ = (Dir() / "s.sock").string();
    server_ = std::make_unique<Server>(reactor_, Handle, options);
    if (!server_->ListenUnix(path_) || !server_->Start()) abort();
  }
  // Made once and never destroyed (the server's threads run until the process ends);
  // the temp dir goes at exit.
  static Harness& Get(ServerOptions options) {
    static Harness* h = [&] {
      auto* made = new Harness(options);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(Dir(), ec);
      });
      return made;
    }();
    return *h;
  }

  // Sends `data`; each piece is as long as the next byte of `cuts` says (plus one), the
  // last piece takes the rest.
  void Feed(std::string_view data, std::string_view cuts) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) abort();
    size_t cut = 0;
    while (!data.empty()) {
      size_t n = cut < cuts.size() ? static_cast<uint8_t>(cuts[cut++]) + 1 : data.size();
      n = std::min(n, data.size());
      if (!WriteAll(fd, data.substr(0, n))) break;
      data.remove_prefix(n);
      Drain(fd, std::chrono::milliseconds::zero());
    }
    shutdown(fd, SHUT_WR);
    Drain(fd, std::chrono::seconds(3));
    close(fd);
  }

 private:
  static void Handle(Request& r, ResponseWriter& w) {
    auto body = r.ReadAll(1 << 20);
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(r.method + " " + r.path + "?" + r.raw_query + " " + r.host + "\n");
    if (body) (void)w.Write(*body);
    w.Trailer().Set("X-Done", "1");
  }
  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads what is there; with a wait, until the server closes or the wait passes.
  static void Drain(int fd, std::chrono::milliseconds wait) {
    char buf[16384];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
    }
  }

  std::string path_;
  Reactor reactor_{2};
  std::unique_ptr<Server> server_;
};

}  // namespace platform::http::fuzz
