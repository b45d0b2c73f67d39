#include "platform/http/detail/poller.h"
#include "platform/base/thread.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

namespace platform::http::detail {

namespace {
constexpr int kMaxEvents = 64;
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kTimerId = ~uint64_t{0};
constexpr std::chrono::nanoseconds kLater = std::chrono::milliseconds(1);
// A thread that has served a registration keeps polling this long before it sleeps: a
// peer that answers within it (a callout's next message on the same stream) is taken
// without a wake-up, which on a virtual machine costs as much as serving the message.
constexpr auto kSpin = std::chrono::microseconds(50);
// After this many polls-on in a row that found nothing (peers slower than kSpin, as
// under load), a thread sleeps at once, and polls on again only every kSpinRetry-th
// time, until one finds something.
constexpr int kSpinMisses = 2;
constexpr int kSpinRetry = 16;
}  // namespace

Poller::Poller(int shards, int threads_per_shard) : threads_per_shard_(std::max(threads_per_shard, 1)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const int n = std::clamp(shards, 1, kMaxShards);
  for (int i = 0; i < n; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once written it wakes every thread
    ev.data.u64 = kWakeId;
    ::epoll_ctl(shard->epfd, EPOLL_CTL_ADD, wake_fd_, &ev);
    if (i == 0) {
      ev.events = EPOLLIN;
      ev.data.u64 = kTimerId;
      ::epoll_ctl(shard->epfd, EPOLL_CTL_ADD, timer_fd_, &ev);
    }
    shards_.push_back(std::move(shard));
  }
  std::lock_guard lock(start_mu_);
  StartLocked(*shards_[0]);
}

Poller::~Poller() {
  Stop();
  ::close(wake_fd_);
  ::close(timer_fd_);
  for (auto& shard : shards_) ::close(shard->epfd);
}

void Poller::StartLocked(Shard& shard) {
  if (stopped_.load(std::memory_order_relaxed) || shard.started.load(std::memory_order_relaxed)) return;
  for (int i = 0; i < threads_per_shard_; ++i) {
    shard.threads.emplace_back([this, &shard] {
      platform::SetThreadName("http poller");
      Run(shard);
    });
  }
  shard.started.store(true, std::memory_order_release);
}

void Poller::Stop() {
  {
    std::lock_guard lock(start_mu_);
    if (stopped_.exchange(true)) return;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  for (auto& shard : shards_) {
    for (auto& t : shard->threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // the last owner let go on a poller thread
      } else {
        t.join();
      }
    }
  }
  // What still waits holds its connection: let go of it, so nothing is kept alive.
  std::vector<std::shared_ptr<Callback>> entries;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard->mu);
    for (auto& [id, weak] : shard->entries) {
      if (auto cb = weak.lock()) entries.push_back(std::move(cb));
    }
  }
  for (auto& cb : entries) (*cb)(0);
  std::vector<std::function<void()>> dropped_new, dropped_due;
  {
    std::lock_guard lock(later_mu_);
    dropped_new.swap(later_new_);
    dropped_due.swap(later_due_);
  }
}

uint64_t Poller::Add(int fd, std::weak_ptr<Callback> cb) {
  size_t index = 0;
  for (size_t i = 1; i < shards_.size(); ++i) {
    if (shards_[i]->registrations.load(std::memory_order_relaxed) <
        shards_[index]->registrations.load(std::memory_order_relaxed)) {
      index = i;
    }
  }
  Shard& shard = *shards_[index];
  if (!shard.started.load(std::memory_order_acquire)) {
    std::lock_guard lock(start_mu_);
    StartLocked(shard);
  }
  const uint64_t id = (next_id_.fetch_add(1, std::memory_order_relaxed) << kShardBits) | index;
  shard.registrations.fetch_add(1, std::memory_order_relaxed);
  {
    std::unique_lock lock(shard.mu);
    shard.entries.emplace(id, std::move(cb));
  }
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(shard.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::unique_lock lock(shard.mu);
    shard.entries.erase(id);
    shard.registrations.fetch_sub(1, std::memory_order_relaxed);
    return 0;
  }
  return id;
}

bool Poller::Modify(int fd, uint64_t id, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id;
  return ::epoll_ctl(ShardOf(id).epfd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Poller::Remove(int fd, uint64_t id) {
  Shard& shard = ShardOf(id);
  epoll_event ev{};
  ::epoll_ctl(shard.epfd, EPOLL_CTL_DEL, fd, &ev);
  std::unique_lock lock(shard.mu);
  if (shard.entries.erase(id) > 0) shard.registrations.fetch_sub(1, std::memory_order_relaxed);
}

void Poller::Later(std::function<void()> fn) {
  bool arm = false;
  {
    std::lock_guard lock(later_mu_);
    later_new_.push_back(std::move(fn));
    arm = !std::exchange(timer_armed_, true);
  }
  if (arm) ArmTimer();
}

void Poller::ArmTimer() {
  itimerspec spec{};
  spec.it_value.tv_nsec = kLater.count();
  ::timerfd_settime(timer_fd_, 0, &spec, nullptr);
}

void Poller::OnTimer() {
  uint64_t expirations;
  if (::read(timer_fd_, &expirations, sizeof expirations) != sizeof expirations) return;  // another thread took it
  std::vector<std::function<void()>> due;
  bool more;
  {
    std::lock_guard lock(later_mu_);
    due = std::exchange(later_due_, std::move(later_new_));
    later_new_.clear();
    more = !later_due_.empty();
    if (!more) timer_armed_ = false;
  }
  if (more) ArmTimer();
  for (auto& fn : due) fn();
}

void Poller::Run(Shard& shard) {
  epoll_event events[kMaxEvents];
  bool served = false;  // the last batch called a registration
  int misses = 0;       // polls-on in a row that found nothing
  int skipped = 0;      // polls-on left out since the last one
  while (!stopped_.load(std::memory_order_acquire)) {
    int n = 0;
    if (served && (misses < kSpinMisses || ++skipped >= kSpinRetry)) {
      skipped = 0;
      const auto until = std::chrono::steady_clock::now() + kSpin;
      do {
        n = ::epoll_wait(shard.epfd, events, kMaxEvents, 0);
      } while (n == 0 && std::chrono::steady_clock::now() < until);
      misses = n == 0 ? misses + 1 : 0;
    }
    if (n == 0) n = ::epoll_wait(shard.epfd, events, kMaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    served = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeId) continue;
      if (events[i].data.u64 == kTimerId) {
        OnTimer();
        continue;
      }
      std::shared_ptr<Callback> cb;
      {
        std::shared_lock lock(shard.mu);
        auto it = shard.entries.find(events[i].data.u64);
        if (it != shard.entries.end()) cb = it->second.lock();
      }
      if (cb) {
        (*cb)(events[i].events);
        served = true;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------

struct FdTransport::State {
  std::shared_ptr<Poller> poller;
  std::mutex mu;
  int fd = -1;
  uint64_t id = 0;
  bool closed = false;
  bool read_armed = false;
  std::function<void(error_code)> read_cb;
  // A write that would have blocked: the rest of it, sent once the socket is writable.
  const char* wdata = nullptr;
  size_t wleft = 0;
  std::function<void(error_code)> write_cb;

  // With mu held: arms the interests wanted now.
  void Rearm() {
    if (closed || id == 0) return;
    uint32_t ev = (read_armed ? EPOLLIN : 0u) | (write_cb ? EPOLLOUT : 0u);
    poller->Modify(fd, id, ev);
  }

  // With mu held: sends what the socket takes; the error, or success once all is sent
  // (nullopt: the socket is full).
  std::optional<error_code> Send() {
    while (wleft > 0) {
      ssize_t n = ::send(fd, wdata, wleft, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        wdata += n;
        wleft -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return std::nullopt;
      } else {
        return error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
      }
    }
    return error_code();
  }

  void OnEvents(uint32_t events) {
    std::function<void(error_code)> rcb, wcb;
    error_code wec;
    if (events == 0) {  // the poller stopped
      std::lock_guard lock(mu);
      rcb = std::move(read_cb);
      wcb = std::move(write_cb);
      read_cb = nullptr;
      write_cb = nullptr;
      read_armed = false;
      return;  // rcb and wcb are destroyed after the lock, never called
    }
    {
      std::lock_guard lock(mu);
      if (closed) return;
      const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
      if (read_armed && ((events & EPOLLIN) != 0 || failed)) {
        read_armed = false;
        rcb = std::move(read_cb);
        read_cb = nullptr;
      }
      if (write_cb && ((events & EPOLLOUT) != 0 || failed)) {
        auto r = Send();
        if (r) {
          wec = *r;
          wcb = std::move(write_cb);
          write_cb = nullptr;
        }
      }
      // The one-shot registration fired and is off: arm it again only for what is still wanted.
      if (read_armed || write_cb) Rearm();
    }
    if (rcb) rcb(error_code());
    if (wcb) wcb(wec);
  }
};

FdTransport::FdTransport(std::shared_ptr<Poller> poller, int fd, std::string remote, bool unix_socket)
    : remote_(std::move(remote)), unix_(unix_socket), st_(std::make_shared<State>()) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  st_->poller = std::move(poller);
  st_->fd = fd;
  cb_ = std::make_shared<Poller::Callback>([st = st_](uint32_t events) { st->OnEvents(events); });
  st_->id = st_->poller->Add(fd, cb_);
}

FdTransport::~FdTransport() { Close(); }

asio::awaitable<std::tuple<error_code, size_t>> FdTransport::ReadSome(asio::mutable_buffer) {
  co_return std::tuple<error_code, size_t>{asio::error::operation_not_supported, 0};
}

asio::awaitable<std::tuple<error_code, size_t>> FdTransport::WriteAll(asio::const_buffer) {
  co_return std::tuple<error_code, size_t>{asio::error::operation_not_supported, 0};
}

void FdTransport::AsyncWrite(asio::const_buffer buf, std::function<void(error_code)> done) {
  std::optional<error_code> r;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) {
      r = asio::error::operation_aborted;
    } else {
      st_->wdata = static_cast<const char*>(buf.data());
      st_->wleft = buf.size();
      r = st_->Send();
      if (!r) {
        st_->write_cb = std::move(done);
        st_->Rearm();
        return;
      }
    }
  }
  done(*r);
}

void FdTransport::Close() {
  std::function<void(error_code)> rcb, wcb;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    if (st_->id != 0) st_->poller->Remove(st_->fd, st_->id);
    ::shutdown(st_->fd, SHUT_RDWR);
    ::close(st_->fd);
    rcb = std::move(st_->read_cb);
    wcb = std::move(st_->write_cb);
    st_->read_cb = nullptr;
    st_->write_cb = nullptr;
    st_->read_armed = false;
  }
  if (rcb) rcb(asio::error::operation_aborted);
  if (wcb) wcb(asio::error::operation_aborted);
}

int FdTransport::NativeHandle() { return st_->fd; }

Poller* FdTransport::GetPoller() { return st_->poller.get(); }

void FdTransport::AsyncWaitReadable(std::function<void(error_code)> done) {
  {
    std::lock_guard lock(st_->mu);
    if (!st_->closed && st_->id != 0) {
      st_->read_cb = std::move(done);
      if (st_->read_armed) return;  // armed already: the new callback takes its turn
      st_->read_armed = true;
      st_->Rearm();
      return;
    }
  }
  done(asio::error::operation_aborted);
}

void FdTransport::CancelWaitReadable() {
  std::function<void(error_code)> cb;  // may hold the connection: let go outside the lock
  std::lock_guard lock(st_->mu);
  if (st_->closed || !st_->read_armed) return;
  st_->read_armed = false;
  cb = std::move(st_->read_cb);
  st_->read_cb = nullptr;
  st_->Rearm();
}

}  // namespace platform::http::detail
