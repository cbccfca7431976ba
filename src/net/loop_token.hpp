#pragma once
// Who runs a connection's event loop, and who hands on what it reads: the whole protocol between
// the session thread, a reader that waits for data and the response thread, in one place.
//
// The loop has one owner at a time, the holder of the token:
//
//   owner    event                                              next     done by
//   -------  -------------------------------------------------  -------  -------------------------
//   None     the session thread starts the loop                 Session  run_session
//   Session  a reader asks for it (its buffer would sleep)      Asked    drive
//   Asked    the session thread looks (between two handlers,    Reader   run_session
//            or at once when it holds the token without running it)
//   Asked    not answered within kGrantWait                     Session  drive (declined)
//   Reader   its samples came, or its deadline passed           Kept     drive
//   Reader   its samples came within kQuickDrive (a flood)      Session  drive (declines for kBusyBackOff)
//   Reader   work was posted meanwhile, or drives closed        Session  drive
//   Reader   the loop ended, or a handler threw                 Session  drive (the session thread ends)
//   Kept     a reader drives (the one that kept it, or another)  Reader   drive (no hand-over)
//   Kept     no drive for kLease, work posted, drives closed    Session  run_session
//   Session  the loop ended                                     None     run_session
//
// Only the owner runs the loop's handlers, so the connection (link, session actor) needs no locks
// of its own. Kept: the reader left its drive and keeps the token for its next wait, so that a
// reader coming back at once (1 kHz) never asks again; meanwhile nothing reads the socket, and the
// session thread sleeps until the lease is over or work posted to the loop (a command to send)
// needs it. A second reader that asks while the token is lent is declined and sleeps on its buffer,
// getting its samples from the one that drives. The response thread never runs the loop.
//
// Delivery: after each socket read the owner hands on what it read itself (deliver(): data for a
// native sink, the samples of its own reader among them), unless the response thread is handing on
// items at that moment; what the owner may not hand on (anything that needs the GIL, and what came
// after it) stays on the incoming channel, in order, for the response thread. The right to hand
// on is one mutex: the owner only tries it, so reading the socket never waits for the GIL.
//
// Lock order, the one way these locks nest (a lock is only taken while holding those before it):
//   a sink's driver link -> the loop's door -> LoopToken::mutex_ -> Asio's own
//   LoopToken::delivery_ -> the incoming channel, a sink's buffers, the loop's door (the channel's
//                           room callback and the diagnostics' flush post through it)
// delivery_ is never taken while holding mutex_ (nor the other way round); the owner takes it
// only with try_lock, from inside a handler; the response thread takes it holding nothing, and
// may then take the GIL.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/forced_unwind.hpp"
#include "net/channel.hpp"

namespace boost::asio {
class io_context;
}

namespace plovan::net {

class LoopToken {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;
  // A reader that has not come back to drive for this long gives the token back.
  static constexpr std::chrono::milliseconds kLease{20};
  // A reader's ask not answered within this is declined (the session thread is in a long handler).
  static constexpr std::chrono::milliseconds kGrantWait{2};
  // A drive whose samples were there sooner than this found data coming faster than its reader
  // takes it: the token goes back at once (the session thread reads while the reader builds, two
  // threads being faster than one), and drives are declined for kBusyBackOff.
  static constexpr std::chrono::microseconds kQuickDrive{100};
  static constexpr std::chrono::milliseconds kBusyBackOff{20};

  // Session thread: runs the loop until it ends, lending it to a reader that asks. Rethrows what a
  // handler threw on a reader's thread.
  void run_session(boost::asio::io_context& loop);

  // A reader, no lock held: runs the loop until ready(arg) is nonzero (asked before anything runs
  // and after each handler) or the deadline passes. Declined at once while another reader has the
  // token, when the session thread does not answer in time, during a back-off, once closed and
  // when there is no loop. A deadline already past is a look: what is ready runs, nothing is waited
  // for, and it is declined unless this role keeps the token.
  enum class Drove { Ready, Timeout, Declined };
  Drove drive(Deadline deadline, int (*ready)(void*), void* arg);
  // Any thread: makes a drive in progress ask its ready() again.
  void wake();
  // Any thread, after posting work to the loop: a token kept by a reader goes back to the session
  // thread, so that the work does not wait for the reader's next turn.
  void posted();
  // The response thread, at its end: no drive begins any more, a kept token goes back, and drives
  // in progress (which end at once now) have returned.
  void close();

  // The response thread: what the owner runs after each socket read (empty: nothing). Setting it
  // waits for a delivery in progress; after on_deliver({}) returns none runs any more.
  void on_deliver(std::function<void()> deliver);
  // The loop's owner, after a socket read: runs the deliverer, unless the response thread holds
  // the right to hand on.
  void deliver();
  // The response thread: the right to hand on items, waited for.
  std::unique_lock<std::mutex> delivering() { return std::unique_lock(delivery_); }

 private:
  enum class Owner { None, Session, Asked, Reader, Kept };
  // mutex_ held: gives the token to the session thread and wakes it.
  void to_session_locked();

  std::mutex mutex_;
  std::condition_variable changed_;
  boost::asio::io_context* loop_ = nullptr;  // while the session thread is in run_session
  Owner owner_ = Owner::None;
  std::atomic<bool> asked_{false};   // owner_ == Asked; read by the session thread between handlers
  std::atomic<bool> closed_{false};  // no more drives; read by a reader between handlers
  bool work_posted_ = false;         // posted() since the token left the session thread
  size_t drives_ = 0;                // drive calls in progress
  Clock::time_point left_at_;        // when the reader that keeps the token left its drive
  Clock::time_point declined_until_; // drives declined until then (a flood)
  std::exception_ptr failure_;       // what a handler threw on a reader's thread

  std::mutex delivery_;
  std::function<void()> deliver_;
};

// The owner's part of delivery, for a receiving thread that keeps items in `pending` (served before
// the channel): moves the front run of the channel's items that `may` accepts into `taken` (at most
// `max_items`, and after the first `max_bytes` of weight) and calls hand(taken), as long as there
// is such a run. When hand throws, what it was given goes to `pending` and notify() tells the
// receiving thread, which hands it on instead: nothing is dropped, and what came after it stays
// behind it. Does nothing while `pending` holds items (they go first). Returns the runs handed on.
template <class T, class May, class Hand, class Notify>
PLOVAN_CATCHES_FORCED_UNWIND size_t deliver_front(Receiver<T>& channel, std::vector<T>& taken, std::vector<T>& pending, May&& may, Hand&& hand,
                     Notify&& notify, size_t max_items, size_t max_bytes) {
  size_t runs = 0;
  while (pending.empty()) {
    taken.clear();
    if (!channel.try_recv_while(taken, max_items, max_bytes, may)) break;
    try {
      hand(taken);
    } catch (plovan::ForcedUnwind&) {
      throw;
    } catch (...) {
      plovan::end_thread_on_forced_unwind();
      pending.insert(pending.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      taken.clear();
      notify();
      return runs;
    }
    taken.clear();
    ++runs;
  }
  return runs;
}

}  // namespace plovan::net
