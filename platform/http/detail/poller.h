#pragma once
// Poller: readiness of plain sockets (unix, TCP) outside the asio reactor. HTTP/2
// connections over plain sockets are read either by the thread that waits for a message
// or, when none does, by a poller thread; keeping their sockets out of asio's epoll set
// means a message wakes only the thread that reads it.
//
// The poller's threads serve one or more epoll sets (shards). With one set (a reactor
// made with a thread count) every thread takes whatever is ready. With a set per thread
// (the process's reactor: one per core) each registration stays on one thread, the one
// with the fewest registrations when it was added: connections spread over the cores,
// and a connection's messages are taken in order by one thread without a hand-off; such
// a thread starts once a registration is given to it. A thread that has served a socket
// polls on without sleeping for a moment (at most 50 us), so that an answer to what it
// sent is taken without a wake-up; it polls on only while doing so has been finding
// messages.
//
// FdTransport: a plain socket taken over from asio (its descriptor released from the
// reactor) and driven through the Poller. Registrations are one-shot: an interest fires
// once and is armed again by whoever wants the next one.
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/detail/transport.h"

namespace platform::http::detail {

class Poller : public std::enable_shared_from_this<Poller> {
 public:
  // What a registered descriptor is told: the events that fired (its interest is then
  // disarmed until Modify arms it again), on a poller thread; or 0 once the poller has
  // stopped, on the stopping thread: let go of what waits (as asio drops its handlers).
  using Callback = std::function<void(uint32_t events)>;

  // `shards` epoll sets, each served by `threads_per_shard` threads.
  Poller(int shards, int threads_per_shard);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Registers fd with no interest armed; the id names it in Modify and Remove.
  uint64_t Add(int fd, std::weak_ptr<Callback> cb);
  // Arms `events` (EPOLLIN, EPOLLOUT; 0 disarms) for one firing.
  bool Modify(int fd, uint64_t id, uint32_t events);
  void Remove(int fd, uint64_t id);
  // Runs fn on a poller thread in one to two milliseconds. Cheap while such calls keep
  // coming: a timer fires every millisecond while any are waiting, and only then.
  void Later(std::function<void()> fn);
  // Ends the threads (the reactor's destruction) and drops the calls of Later;
  // registrations stay valid but silent.
  void Stop();

 private:
  // An epoll set and its threads. An id's low byte names its shard.
  struct Shard {
    int epfd = -1;
    std::atomic<int> registrations{0};
    std::atomic<bool> started{false};
    std::shared_mutex mu;
    std::unordered_map<uint64_t, std::weak_ptr<Callback>> entries;
    std::vector<std::thread> threads;  // started by the first registration (the first shard's at once)
  };
  // A registration's id carries its shard in the low bits.
  static constexpr int kShardBits = 8;
  static constexpr int kMaxShards = 1 << kShardBits;
  Shard& ShardOf(uint64_t id) { return *shards_[id & (kMaxShards - 1)]; }

  void Run(Shard& shard);
  // With start_mu_ held: starts the shard's threads unless they run or the poller stopped.
  void StartLocked(Shard& shard);

  void ArmTimer();
  // The timer fired: runs the calls of Later made before the previous firing.
  void OnTimer();

  int threads_per_shard_ = 1;
  int wake_fd_ = -1;   // Stop: wakes every thread
  int timer_fd_ = -1;  // Later, on the first shard
  std::mutex later_mu_;
  bool timer_armed_ = false;
  std::vector<std::function<void()>> later_new_, later_due_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> next_id_{1};
  std::mutex start_mu_;  // starting threads, Stop
  std::vector<std::unique_ptr<Shard>> shards_;
};

class FdTransport : public Transport {
 public:
  // Takes ownership of fd (non-blocking is set here).
  FdTransport(std::shared_ptr<Poller> poller, int fd, std::string remote, bool unix_socket);
  ~FdTransport() override;

  asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer) override;
  asio::awaitable<std::tuple<error_code, size_t>> WriteAll(asio::const_buffer) override;
  // Writes what the socket takes now and the rest once it is writable; `done` runs on
  // the writing thread or a poller thread.
  void AsyncWrite(asio::const_buffer buf, std::function<void(error_code)> done) override;
  void Close() override;
  int NativeHandle() override;
  void AsyncWaitReadable(std::function<void(error_code)> done) override;
  void CancelWaitReadable() override;
  Poller* GetPoller() override;
  std::string RemoteAddr() const override { return remote_; }
  bool IsUnix() const override { return unix_; }

 private:
  struct State;

  std::string remote_;
  bool unix_;
  std::shared_ptr<State> st_;
  std::shared_ptr<Poller::Callback> cb_;  // holds st_ while a poller thread calls it
};

}  // namespace platform::http::detail
