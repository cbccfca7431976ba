#include "net/shared_loop.hpp"

// Asio fences every handler call; ThreadSanitizer cannot model fences, and GCC warns about each
// one. The loop runs on one thread at a time, and the hand-over goes through a mutex it sees.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/forced_unwind.hpp"

namespace plovan::net {

namespace asio = boost::asio;

void SharedLoop::run_session(asio::io_context& loop) {
  {
    std::lock_guard lock(mutex_);
    loop_ = &loop;
    holder_ = Holder::Session;
  }
  struct Detach {
    SharedLoop& shared;
    ~Detach() {
      {
        std::lock_guard lock(shared.mutex_);
        shared.loop_ = nullptr;
      }
      shared.changed_.notify_all();
    }
  } detach{*this};
  for (;;) {
    while (!wanted_.load(std::memory_order_acquire)) {
      if (loop.run_one() == 0) return;  // stopped, or nothing left to do
    }
    std::unique_lock lock(mutex_);
    wanted_.store(false, std::memory_order_relaxed);
    holder_ = Holder::Guest;
    changed_.notify_all();
    changed_.wait(lock, [&] { return holder_ == Holder::Session; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (loop.stopped()) return;
  }
}

void SharedLoop::give_back() {
  {
    std::lock_guard lock(mutex_);
    guest_ = std::thread::id();
    kept_ = false;
    holder_ = Holder::Session;
  }
  changed_.notify_all();
}

PLOVAN_CATCHES_FORCED_UNWIND SharedLoop::Lent SharedLoop::run_until(const std::function<bool()>& done, Deadline deadline) {
  asio::io_context* loop = nullptr;
  {
    std::unique_lock lock(mutex_);
    if (holder_ == Holder::Guest && kept_) {
      loop = loop_;  // kept since the last call: the session thread is still waiting
      kept_ = false;
      guest_ = std::this_thread::get_id();
    } else {
      // Asks the session thread for it.
      if (loop_ == nullptr || loop_->stopped()) return Lent::No;
      wanted_.store(true, std::memory_order_release);
      asio::post(*loop_, [] {});  // the session thread may be waiting in the loop: it looks up
      changed_.wait(lock, [&] { return holder_ == Holder::Guest || loop_ == nullptr; });
      if (loop_ == nullptr) {
        wanted_.store(false, std::memory_order_relaxed);
        return Lent::No;
      }
      guest_ = std::this_thread::get_id();
      loop = loop_;
    }
  }
  // Gives the loop back however this ends, unless `done()` came true: then the guest keeps it.
  struct GiveBack {
    SharedLoop& shared;
    bool kept = false;
    ~GiveBack() {
      if (!kept) shared.give_back();
    }
  } give_back{*this};
  try {
    while (!done()) {
      if (!deadline) {
        if (loop->run_one() == 0) return Lent::Returned;  // the loop has ended
      } else if (std::chrono::steady_clock::now() >= *deadline) {
        // time is up: what is ready still runs (a read of what the socket holds), nothing waits
        if (loop->poll_one() == 0) {
          if (loop->stopped()) return Lent::Returned;
          break;
        }
      } else if (loop->run_one_until(*deadline) == 0 && loop->stopped()) {
        return Lent::Returned;
      }
    }
    {
      std::lock_guard lock(mutex_);
      kept_ = true;
    }
    give_back.kept = true;
    return Lent::Kept;
  } catch (plovan::ForcedUnwind&) {
    throw;
  } catch (...) {
    plovan::end_thread_on_forced_unwind();
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();  // the session thread reports it as its loop's failure
  }
  return Lent::Returned;
}

void SharedLoop::interrupt() {
  std::lock_guard lock(mutex_);
  if (holder_ != Holder::Guest || loop_ == nullptr || guest_ == std::this_thread::get_id()) return;
  asio::post(*loop_, [] {});
}

void SharedLoop::posted() {
  std::lock_guard lock(mutex_);
  if (holder_ == Holder::Guest && kept_ && kept_work_) kept_work_();
}

void SharedLoop::on_kept_work(std::function<void()> tell) {
  std::lock_guard lock(mutex_);
  kept_work_ = std::move(tell);
}

}  // namespace plovan::net
