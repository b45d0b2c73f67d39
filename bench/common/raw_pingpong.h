#pragma once
// The reference the transport benchmarks measure against: a unix-socket ping-pong with an
// echo thread, blocking reads and writes, the same bytes as the exchange it stands for.
//
// Left to the scheduler, the two threads may come to share one core, where each wakes the
// other cheaply, or not; which one a run gets can change its time threefold on a virtual
// machine. Given two cores, every answer wakes a thread on the other core, as the answers
// of a server thread that keeps its own core do.
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

  // The cores of the echo thread and of the thread that runs the rounds.
  struct Cores {
    int echo = 0, caller = 1;
  };

  // A round of `exchanges` in order, each sent once its previous answer has come.
  RawPingPong(const std::string& path, std::vector<Exchange> exchanges, std::optional<Cores> cores = std::nullopt)
      : path_(path), exchanges_(std::move(exchanges)), cores_(cores) {
    lfd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd_, 1) != 0) {
      std::perror("raw listen");
      std::exit(1);
    }
    echo_ = std::thread([this] {
      if (cores_) Pin(cores_->echo);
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

  // Runs n rounds and adds each round's time in microseconds to `us` (with cores, on the
  // caller's core; the calling thread gets its cores back after).
  void Run(int n, std::vector<double>& us) {
    cpu_set_t before;
    if (cores_) {
      pthread_getaffinity_np(pthread_self(), sizeof before, &before);
      Pin(cores_->caller);
    }
    std::vector<char> buf(1 << 16);
    for (int r = 0; r < n; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& e : exchanges_) {
        if (write(fd_, e.request.data(), e.request.size()) != static_cast<ssize_t>(e.request.size())) std::exit(1);
        if (!ReadFull(fd_, e.answer, buf)) std::exit(1);
      }
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (cores_) pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  }

 private:
  static void Pin(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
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
  std::optional<Cores> cores_;
  int lfd_ = -1, fd_ = -1;
  std::thread echo_;
};

}  // namespace bench
