#pragma once
// The reference the transport benchmarks measure against: a unix-socket ping-pong with an
// echo thread, blocking reads and writes, the same bytes as the exchange it stands for.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class RawPingPong {
 public:
  // One round trip: the bytes sent and how many bytes the answer has.
  struct Exchange {
    std::string request;
    size_t answer = 0;
  };

  // A round of `exchanges` in order, each sent once its previous answer has come.
  RawPingPong(const std::string& path, std::vector<Exchange> exchanges)
      : path_(path), exchanges_(std::move(exchanges)) {
    lfd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd_, 1) != 0) {
      std::perror("raw listen");
      std::exit(1);
    }
    echo_ = std::thread([this] {
      int c = accept(lfd_, nullptr, nullptr);
      std::vector<char> buf(1 << 16);
      for (;;) {
        for (const auto& e : exchanges_) {
          if (!ReadFull(c, e.request.size(), buf)) {
            close(c);
            return;
          }
          const std::string out(e.answer, 'a');
          if (write(c, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
        }
      }
    });
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("raw connect");
      std::exit(1);
    }
  }
  ~RawPingPong() {
    close(fd_);
    echo_.join();
    close(lfd_);
    unlink(path_.c_str());
  }
  RawPingPong(const RawPingPong&) = delete;
  RawPingPong& operator=(const RawPingPong&) = delete;

  // Runs n rounds and adds each round's time in microseconds to `us`.
  void Run(int n, std::vector<double>& us) {
    std::vector<char> buf(1 << 16);
    for (int r = 0; r < n; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& e : exchanges_) {
        if (write(fd_, e.request.data(), e.request.size()) != static_cast<ssize_t>(e.request.size())) std::exit(1);
        if (!ReadFull(fd_, e.answer, buf)) std::exit(1);
      }
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }

 private:
  static bool ReadFull(int fd, size_t want, std::vector<char>& buf) {
    for (size_t got = 0; got < want;) {
      const ssize_t n = read(fd, buf.data(), std::min(buf.size(), want - got));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  std::string path_;
  std::vector<Exchange> exchanges_;
  int lfd_ = -1, fd_ = -1;
  std::thread echo_;
};

}  // namespace bench
