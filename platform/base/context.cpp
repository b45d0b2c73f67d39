/*
 * Implements contexts as shared state: copies of a Context and its CancelFunc point at one State,
 * and a null state stands for the context that never ends. Ending goes through Finish, called by a
 * CancelFunc, by the timer thread, by WithDeadline for a time already past, or by a callback
 * registered with the parent. Finish wakes waiters and runs the registered callbacks, which is how
 * an end travels from parent to child. The timer thread is shared by the whole process and starts
 * with the first deadline added.
 */
#include "platform/base/context.h"
#include "platform/base/thread.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ErrorKind why = ErrorKind::kCancelled;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // When the child's state is destroyed, this handle erases its callback from the parent, so a
  // long-lived parent does not collect entries for children that are gone.
  Registration parent_reg;  // keeps the link to the parent

  // The first call decides the reason, and later ones return without effect. Callbacks are moved
  // out under the lock but run after it is released, because they may lock this state again: the
  // one set by WithCancel reads the parent's reason that way.
  void Finish(ErrorKind kind) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      why = kind;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread ends every context whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: used until exit
    return *t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(s));
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        platform::SetThreadName("deadlines");
        Loop();
      });
    }
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        // Add can wake this wait early, and the loop then looks at the front again, so a new
        // deadline earlier than the current one is not slept through.
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        // Finish runs callbacks, and one that creates a context with a deadline would call Add,
        // which needs this mutex.
        lock.unlock();
        s->Finish(ErrorKind::kDeadline);
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::thread thread_;
};

}  // namespace

Context Context::Background() { return Context(nullptr); }

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.state_) {
    // The parent's callback holds the child weakly; a strong pointer there would keep an abandoned
    // child alive until the parent ended.
    std::weak_ptr<State> weak = s;
    s->deadline = parent.Deadline();
    auto reg = parent.OnDone([weak, p = parent.state_.get()] {
      if (auto child = weak.lock()) {
        ErrorKind why;
        {
          std::lock_guard lock(p->mu);
          why = p->why;
        }
        child->Finish(why);
      }
    });
    std::lock_guard lock(s->mu);
    s->parent_reg = std::move(reg);
  }
  return {Context(s), CancelFunc(s)};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto r = WithCancel(parent);
  {
    std::lock_guard lock(r.ctx.state_->mu);
    // A child can shorten the inherited deadline but not extend it. With 5 s left on the parent
    // and 10 s asked for, the 5 s stays.
    if (!r.ctx.state_->deadline || deadline < *r.ctx.state_->deadline) r.ctx.state_->deadline = deadline;
  }
  if (deadline <= Clock::now()) {
    r.ctx.state_->Finish(ErrorKind::kDeadline);
  } else {
    DeadlineTimer::Get().Add(deadline, r.ctx.state_);
  }
  return r;
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  if (state_->why == ErrorKind::kDeadline) return Error("context deadline exceeded", ErrorKind::kDeadline);
  return Error("context canceled", ErrorKind::kCancelled);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Reached only when the context has already ended. The lock is released by now, so the callback
  // may use this context, and the returned handle is empty.
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Context::Registration::~Registration() { Reset(); }
void Context::Registration::Reset() {
  // Ids start at 1, so 0 marks an empty handle. If the state is already gone, there is nothing to
  // erase.
  if (auto s = state_.lock(); s && id_ != 0) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (state_) state_->Finish(ErrorKind::kCancelled);
}

}  // namespace platform
