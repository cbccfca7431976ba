#pragma once
// The session's event loop lent to one other thread while that thread is idle (see SharedLoop).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace plovan::net {

// The session's event loop, lent to one other thread, the guest (the response thread), while the
// guest has nothing else to do: a frame arriving then is read, decoded and queued on the guest's
// own thread, which hands it on without waking another thread. Only one thread runs the loop at a
// time: the session thread gives it up when the guest asks, waits, and takes it back when the
// guest returns it. The guest returns it before anything that may wait (the GIL), so reading the
// socket never waits for it; work that never waits (handing data to a native sink) it may do first.
class SharedLoop {
 public:
  // Guest: takes the loop and runs its handlers until `done()` is true (before the first or after
  // one of them); the guest then keeps the loop (nothing runs it meanwhile) until it calls
  // give_back(): Kept. A guest that kept the loop may call run_until again to go on running it,
  // without a hand-over (the session thread sleeps on). Returned when the loop ended or a handler
  // threw (the loop is given back); No, having run nothing, when the session has no loop to lend
  // (not started yet, or ended). `done` must not wait. With a `deadline` it also stops (Kept) once
  // that has passed and no handler is ready, waiting for the socket no longer than that: with a
  // deadline already past it runs only what is ready now.
  //
  // The guest is a role, not a thread: a kept loop may pass from one thread to another (the
  // response thread lends it to a reader), provided they hand it over among themselves through
  // a lock, so that one thread at a time calls run_until and give_back.
  enum class Lent { No, Returned, Kept };
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  Lent run_until(const std::function<bool()>& done, Deadline deadline = std::nullopt);
  // Guest, after run_until returned Kept: gives the loop back to the session thread.
  void give_back();
  // Any thread: makes the guest, if it runs the loop, look at its `done` again; from the guest's
  // own thread this does nothing (it looks after every handler anyway).
  void interrupt();
  // Any thread, after posting work to the loop: when the guest keeps the loop between two
  // run_until calls (nothing runs it), its keeper is told through on_kept_work, so that the work
  // does not wait for the guest's next turn.
  void posted();
  // The keeper's callback for posted() (empty: none). It runs under this object's lock: it must
  // only take note and wake, never call back into this object.
  void on_kept_work(std::function<void()> tell);

  // Session thread (the link): runs the loop until it ends, lending it whenever the guest asks.
  // Rethrows what a handler run by the guest threw.
  void run_session(boost::asio::io_context& loop);

 private:
  enum class Holder { Session, Guest };

  std::mutex mutex_;
  std::condition_variable changed_;
  boost::asio::io_context* loop_ = nullptr;  // while the session thread is in run_session
  Holder holder_ = Holder::Session;
  std::atomic<bool> wanted_{false};  // the guest asked for the loop
  bool kept_ = false;                // the guest holds the loop between two run_until calls
  std::thread::id guest_;            // the thread that runs the loop as the guest, or last ran it
  std::exception_ptr failure_;       // what a handler threw on the guest's thread
  std::function<void()> kept_work_;  // see on_kept_work
};

}  // namespace plovan::net
