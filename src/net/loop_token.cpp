#include "net/loop_token.hpp"

// Asio fences every handler call; ThreadSanitizer cannot model fences, and GCC warns about each
// one. The loop runs on one thread at a time, and the hand-over goes through a mutex it sees.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace plovan::net {

namespace asio = boost::asio;

void LoopToken::to_session_locked() {
  owner_ = loop_ != nullptr ? Owner::Session : Owner::None;
  changed_.notify_all();
}

void LoopToken::run_session(asio::io_context& loop) {
  {
    std::lock_guard lock(mutex_);
    loop_ = &loop;
    owner_ = Owner::Session;
  }
  struct Detach {
    LoopToken& token;
    ~Detach() {
      std::lock_guard lock(token.mutex_);
      token.loop_ = nullptr;
      token.owner_ = Owner::None;
      token.asked_.store(false, std::memory_order_relaxed);
      token.changed_.notify_all();
    }
  } detach{*this};
  for (;;) {
    while (!asked_.load(std::memory_order_acquire)) {
      if (loop.run_one() == 0) return;  // stopped, or nothing left to do
    }
    std::unique_lock lock(mutex_);
    if (owner_ != Owner::Asked) continue;  // the reader gave up asking
    owner_ = Owner::Reader;
    asked_.store(false, std::memory_order_relaxed);
    work_posted_ = false;
    changed_.notify_all();
    // Until the reader gives it back, or keeps it and has not come back for the lease, or work
    // was posted to the loop while it keeps it.
    for (;;) {
      if (owner_ == Owner::Session) break;
      if (owner_ == Owner::Asked) {
        // The reader gave it back and one asked again before this thread woke: nothing runs the
        // loop, so the token passes at once (unless the loop is over: then it stays here).
        asked_.store(false, std::memory_order_relaxed);
        if (failure_ || loop.stopped()) {
          owner_ = Owner::Session;
          changed_.notify_all();
          break;
        }
        owner_ = Owner::Reader;
        work_posted_ = false;
        changed_.notify_all();
        continue;
      }
      // Not woken when a drive ends with the token kept (a reader at 1 kHz would wake this thread
      // once an update): it looks once a lease, and is woken for everything else.
      if (owner_ == Owner::Kept) {
        const auto until = left_at_ + kLease;
        if (work_posted_ || closed_.load(std::memory_order_relaxed) || Clock::now() >= until) {
          owner_ = Owner::Session;
          break;
        }
        changed_.wait_until(lock, until);
      } else {
        changed_.wait_for(lock, kLease);  // the reader drives
      }
    }
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (loop.stopped()) return;
  }
}

PLOVAN_CATCHES_FORCED_UNWIND LoopToken::Drove LoopToken::drive(Deadline deadline, int (*ready)(void*), void* arg) {
  asio::io_context* loop = nullptr;
  const auto entered = Clock::now();
  const bool look = deadline && *deadline <= entered;
  {
    std::unique_lock lock(mutex_);
    if (closed_.load(std::memory_order_relaxed) || loop_ == nullptr || entered < declined_until_) return Drove::Declined;
    if (owner_ == Owner::Kept) {
      owner_ = Owner::Reader;  // kept since its last drive: no hand-over
    } else if (owner_ != Owner::Session || look) {
      return Drove::Declined;  // another reader has it or asks for it; a look never asks
    } else {
      owner_ = Owner::Asked;
      asked_.store(true, std::memory_order_release);
      asio::post(*loop_, [] {});  // the session thread may be waiting in the loop: it looks up
      auto until = entered + kGrantWait;
      if (deadline && *deadline < until) until = *deadline;
      changed_.wait_until(lock, until, [&] { return owner_ != Owner::Asked; });
      if (owner_ != Owner::Reader) {
        if (owner_ == Owner::Asked) {
          owner_ = Owner::Session;  // not answered in time: this wait goes on without it
          asked_.store(false, std::memory_order_relaxed);
        }
        return Drove::Declined;
      }
    }
    loop = loop_;
    ++drives_;
  }
  Drove result = Drove::Declined;
  bool give_back = false;  // the loop ended or failed: the session thread takes over (and ends)
  bool ran = false;        // the loop, once at least: a drive past its deadline still runs what is ready
  try {
    for (;;) {
      if (ready(arg) != 0) {
        result = Drove::Ready;
        break;
      }
      if (closed_.load(std::memory_order_acquire)) break;
      const bool past = deadline && Clock::now() >= *deadline;
      if (ran && past) {
        result = Drove::Timeout;
        break;
      }
      ran = true;
      const size_t n = !deadline ? loop->run_one() : past ? loop->poll_one() : loop->run_one_until(*deadline);
      if (n == 0 && loop->stopped()) {
        give_back = true;
        if (ready(arg) != 0) result = Drove::Ready;
        break;
      }
    }
  } catch (plovan::ForcedUnwind&) {
    std::lock_guard lock(mutex_);
    --drives_;
    to_session_locked();
    throw;
  } catch (...) {
    plovan::end_thread_on_forced_unwind();
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();  // the session thread reports it as its loop's failure
    give_back = true;
    result = Drove::Declined;
  }
  std::lock_guard lock(mutex_);
  --drives_;
  const auto left = Clock::now();
  if (!look && result == Drove::Ready && left - entered < kQuickDrive) {
    declined_until_ = left + kBusyBackOff;
    give_back = true;
  }
  if (give_back || work_posted_ || closed_.load(std::memory_order_relaxed)) {
    to_session_locked();
  } else {
    owner_ = Owner::Kept;
    left_at_ = left;
  }
  return result;
}

void LoopToken::wake() {
  std::lock_guard lock(mutex_);
  if (owner_ == Owner::Reader && loop_ != nullptr) asio::post(*loop_, [] {});
}

void LoopToken::posted() {
  std::lock_guard lock(mutex_);
  if (owner_ != Owner::Reader && owner_ != Owner::Kept) return;  // the session thread runs it
  work_posted_ = true;
  if (owner_ == Owner::Kept) changed_.notify_all();
}

void LoopToken::close() {
  std::unique_lock lock(mutex_);
  closed_.store(true, std::memory_order_release);
  if (owner_ == Owner::Asked) {
    owner_ = Owner::Session;
    asked_.store(false, std::memory_order_relaxed);
  }
  changed_.notify_all();
  if (drives_ > 0 && loop_ != nullptr) asio::post(*loop_, [] {});  // a drive in the loop looks up
  changed_.wait(lock, [&] { return drives_ == 0; });
}

void LoopToken::on_deliver(std::function<void()> deliver) {
  std::function<void()> old;
  {
    std::lock_guard lock(delivery_);
    old.swap(deliver_);
    deliver_ = std::move(deliver);
  }
}

void LoopToken::deliver() {
  std::unique_lock lock(delivery_, std::try_to_lock);
  if (lock && deliver_) deliver_();
}

}  // namespace plovan::net
