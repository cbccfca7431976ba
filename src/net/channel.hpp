#pragma once
// Channels between the threads of one connection: the outgoing channel (request thread to the
// session), the incoming channel (session and request thread to the response thread) and the
// finish channel (the session's outcome). First in, first out; any number of senders, one
// receiver. A receiver learns when every sender is gone, a sender learns when the receiver is
// gone (its send fails and the item is dropped), and the response thread can wait on two
// receivers at once.
//
// A sender wakes the receiver after leaving the channel's lock, so that the woken thread does not
// run only to wait for that lock; a sender that queues several items in a row (the session, for
// the frames of one socket read) may defer the wake and wake once after the last. A receiver
// that is not a thread (the session's event loop) is told instead through its ready callback.
//
// A channel may also be bounded in bytes: each item is sent with a weight (what it holds in
// memory), and a sender learns from send_weighed that the channel is full without ever waiting.
// It is then told once, through its room callback, when the receiver has taken the channel down
// to half its bound: the session stops reading the socket in between, so the hub is held back by
// TCP flow control instead of the channel growing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace plovan::net {

namespace detail {

// Wakes the one thread that waits on several channels at once. Each channel holds it shared
// while it is attached, and a sender notifies it after leaving the channel's lock; a waiter never
// holds its own lock while taking a channel's.
struct Waiter {
  explicit Waiter(std::function<void()> also) : also_wake(std::move(also)) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t epoch = 0;
  const std::function<void()> also_wake;  // for a waiter that may be waiting elsewhere too

  void notify() {
    {
      std::lock_guard lock(mutex);
      ++epoch;
    }
    changed.notify_one();
    if (also_wake) also_wake();
  }
  std::uint64_t current() {
    std::lock_guard lock(mutex);
    return epoch;
  }
  void wait_past(std::uint64_t seen) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return epoch != seen; });
  }
  // False when `deadline` passed first.
  bool wait_past_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return epoch != seen; });
  }
};

// What the senders and the receiver of one channel share.
template <class T>
struct ChannelState {
  ChannelState(std::size_t cap, std::size_t bytes_cap) : capacity(cap), max_bytes(bytes_cap) {}

  struct Entry {
    T item;
    std::size_t weight;
  };

  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<Entry> items;
  const std::size_t capacity;   // items; 0: unbounded
  const std::size_t max_bytes;  // sum of weights; 0: unbounded
  std::size_t bytes = 0;
  bool full = false;  // a sender was told the channel is full and waits for the room callback
  std::function<void()> on_room;
  std::function<void()> on_gone;  // runs once the receiver is gone
  std::size_t senders = 1;
  bool receiver = true;
  bool unannounced = false;         // items were queued with their wake deferred
  std::shared_ptr<Waiter> waiter;   // the thread waiting on this and another channel, if any
  std::function<void()> on_ready;   // the receiver's ready callback; run with `mutex` held

  // Called with `mutex` held after items of `weight` in all left the channel; returns the room
  // callback to run (outside the lock) when a full channel has drained to half its bound.
  std::function<void()> released_locked(std::size_t weight) {
    bytes -= weight;
    if (capacity != 0) writable.notify_all();
    if (!full || (receiver && bytes > max_bytes / 2)) return {};
    full = false;
    return on_room;
  }

  // Called with `mutex` held after anything a receiver may wait for has changed; returns the
  // waiter that wake() is to notify once the lock is left.
  std::shared_ptr<Waiter> ready_changed_locked() {
    unannounced = false;
    if (on_ready) on_ready();
    return waiter;
  }
  // Called without `mutex`, after ready_changed_locked: wakes a receiver that waits.
  void wake(const std::shared_ptr<Waiter>& w) {
    readable.notify_one();
    if (w) w->notify();
  }
  // Called with `mutex` held: an item is there, or no sender will ever send one.
  bool ready_locked() const { return !items.empty() || senders == 0; }
};

}  // namespace detail

template <class T>
class Receiver;
template <class A, class B>
class EitherReady;

// The sending end of a channel; copy it to get another sender.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `item`; on a channel bounded in items waits while it is full. Returns false, dropping
  // the item, when the receiver is gone.
  bool send(T item) { return send_weighed(std::move(item), 0).sent; }

  struct Sent {
    bool sent;  // false: the receiver is gone and the item was dropped
    bool full;  // the channel holds its bound in bytes or more: the room callback will follow
  };

  // Whether send_weighed wakes the receiver now, or leaves it to a later wake().
  enum class Wake { Now, Later };

  // Queues `item`, counting `weight` bytes against the channel's bound in bytes. Never waits for
  // bytes: it reports when the channel is full, and the sender holds back until on_room runs.
  // With Wake::Later the receiver is not woken for this item: the sender calls wake() after its
  // last item of a series (a receiver that looks meanwhile sees the item all the same).
  Sent send_weighed(T item, std::size_t weight, Wake when = Wake::Now) {
    if (!state_) return {false, false};
    std::shared_ptr<detail::Waiter> waiter;
    bool full = false;
    {
      std::unique_lock lock(state_->mutex);
      if (state_->capacity != 0) {
        state_->writable.wait(lock, [&] { return !state_->receiver || state_->items.size() < state_->capacity; });
      }
      if (!state_->receiver) {
        lock.unlock();
        return {false, false};  // `item` dies here, outside the lock
      }
      state_->items.push_back({std::move(item), weight});
      state_->bytes += weight;
      if (when == Wake::Now) {
        waiter = state_->ready_changed_locked();
      } else {
        state_->unannounced = true;
      }
      full = state_->max_bytes != 0 && state_->bytes >= state_->max_bytes;
      if (full) state_->full = true;
    }
    if (when == Wake::Now) state_->wake(waiter);
    return {true, full};
  }

  // Wakes the receiver for the items sent with Wake::Later since the last wake, if any.
  void wake() {
    if (!state_) return;
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->unannounced) return;
      waiter = state_->ready_changed_locked();
    }
    state_->wake(waiter);
  }

  // Sets what runs, on the receiving thread and outside the channel's lock, once a channel that
  // send_weighed reported full has drained to half its bound (or its receiver is gone).
  void on_room(std::function<void()> callback) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->on_room = std::move(callback);
  }

  // Sets what runs once the receiver is gone: on the receiving thread as it goes, outside the
  // channel's lock, or at once (on this thread) when it has already gone.
  void on_gone(std::function<void()> callback) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver) {
        state_->on_gone = std::move(callback);
        return;
      }
    }
    if (callback) callback();
  }

  // Drops this sender now; the receiver sees the channel end once the last one is gone.
  void reset() {
    if (!state_) return;
    std::shared_ptr<detail::Waiter> waiter;
    bool wake = false;
    {
      std::lock_guard lock(state_->mutex);
      // The last sender ends the channel; any sender leaves no deferred wake behind.
      wake = --state_->senders == 0 || state_->unannounced;
      if (wake) waiter = state_->ready_changed_locked();
    }
    if (wake) state_->wake(waiter);
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t, std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end of a channel; there is exactly one.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Takes the oldest item, waiting without a time limit; nullopt once every sender is gone and
  // the channel is empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return state_->ready_locked(); });
    return take_locked(lock);
  }

  // Waits as recv does, then moves every item already waiting into `out`, up to `max_items`
  // items and, after the first, up to `max_bytes` of weight; never waits for more. False once
  // every sender is gone and the channel is empty.
  bool recv_batch(std::vector<T>& out, std::size_t max_items, std::size_t max_bytes) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return state_->ready_locked(); });
    if (state_->items.empty()) return false;
    std::size_t weight = 0;
    std::size_t n = 0;
    auto& items = state_->items;
    while (n < items.size() && n < max_items && (n == 0 || weight + items[n].weight <= max_bytes)) {
      weight += items[n].weight;
      ++n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items.front().item));
      items.pop_front();
    }
    auto room = state_->released_locked(weight);
    lock.unlock();
    if (room) room();
    return true;
  }

  // As recv_batch, but never waits: false when nothing was taken (disconnected() tells an empty
  // channel from one that has ended).
  bool try_recv_batch(std::vector<T>& out, std::size_t max_items, std::size_t max_bytes) {
    return try_recv_while(out, max_items, max_bytes, [](const T&) { return true; });
  }

  // As try_recv_batch, but takes only the items at the front for which may(item) holds (called
  // with the channel's lock held: it must not use the channel). Leaves the rest, in order. May be
  // called by another thread than the receiving one, on its behalf (the receiver must not be reset
  // meanwhile): a wake deferred for items taken this way is dropped once the channel is empty.
  template <class May>
  bool try_recv_while(std::vector<T>& out, std::size_t max_items, std::size_t max_bytes, May&& may) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    std::size_t weight = 0;
    std::size_t n = 0;
    auto& items = state_->items;
    while (n < items.size() && n < max_items && (n == 0 || weight + items[n].weight <= max_bytes) &&
           may(static_cast<const T&>(items[n].item))) {
      weight += items[n].weight;
      ++n;
    }
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items.front().item));
      items.pop_front();
    }
    if (items.empty() && state_->senders > 0) state_->unannounced = false;  // nothing left to wake for
    auto room = state_->released_locked(weight);
    lock.unlock();
    if (room) room();
    return true;
  }

  // Takes the oldest item if there is one, without waiting; disconnected() tells an empty channel
  // from one that has ended.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    return take_locked(lock);
  }

  // Sets what a sender runs, on its own thread and with the channel's lock held, each time the
  // receiver becomes ready (an item is queued, or the last sender leaves): for a receiver that
  // is not a waiting thread. The callback must not use this channel; it is dropped with the
  // receiver.
  void on_ready(std::function<void()> callback) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->on_ready = std::move(callback);
  }

  // As recv, but gives up after `limit`; disconnected() tells a time-out from the end.
  std::optional<T> recv_for(std::chrono::nanoseconds limit) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, limit, [&] { return state_->ready_locked(); });
    return take_locked(lock);
  }

  // True when recv would not wait: an item is there, or every sender is gone.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->ready_locked();
  }

  // True when the channel is empty and no sender is left.
  bool disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

  // Closes the channel: later sends fail and the waiting items are dropped; a sender held back
  // by the bound in bytes gets its room callback (its sends fail from now on).
  void reset() {
    if (!state_) return;
    std::deque<typename detail::ChannelState<T>::Entry> dropped;
    std::function<void()> room;
    std::function<void()> ready;
    std::function<void()> gone;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      ready.swap(state_->on_ready);
      gone.swap(state_->on_gone);
      dropped.swap(state_->items);
      std::size_t weight = 0;
      for (const auto& e : dropped) weight += e.weight;
      room = state_->released_locked(weight);
      state_->writable.notify_all();
    }
    state_.reset();
    if (room) room();
    if (gone) gone();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t, std::size_t);
  template <class A, class B>
  friend class EitherReady;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::optional<T> take_locked(std::unique_lock<std::mutex>& lock) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front().item));
    const std::size_t weight = state_->items.front().weight;
    state_->items.pop_front();
    auto room = state_->released_locked(weight);
    lock.unlock();
    if (room) room();
    return item;
  }

  void attach(const std::shared_ptr<detail::Waiter>& w) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiter = w;
  }
  void detach() {
    if (!state_) return;
    std::shared_ptr<detail::Waiter> old;
    std::lock_guard lock(state_->mutex);
    old.swap(state_->waiter);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Makes a channel; `capacity` 0 means unbounded, otherwise senders wait while it holds that many
// items. `max_bytes` 0 means no bound in bytes, otherwise send_weighed reports when the weights
// of the waiting items reach it.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0, std::size_t max_bytes = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, max_bytes);
  return {Sender<T>(state), Receiver<T>(state)};
}

// Waits on two receivers at once, from one thread; made once for a loop that waits many times.
// The receivers must outlive it and stay in place. `also_wake`, if given, runs (on a sender's
// thread, outside the channels' locks) with every wake: for a thread that may be waiting on
// something else meanwhile, such as an event loop it runs.
template <class A, class B>
class EitherReady {
 public:
  EitherReady(Receiver<A>& first, Receiver<B>& second, std::function<void()> also_wake = {})
      : first_(first), second_(second), waiter_(std::make_shared<detail::Waiter>(std::move(also_wake))) {
    first_.attach(waiter_);
    second_.attach(waiter_);
  }
  ~EitherReady() {
    first_.detach();
    second_.detach();
  }
  EitherReady(const EitherReady&) = delete;
  EitherReady& operator=(const EitherReady&) = delete;

  // Waits without a time limit until one of the two is ready (has an item or has lost all its
  // senders) and returns its index, 0 or 1; when both are ready, 0.
  std::size_t wait() {
    for (;;) {
      const std::uint64_t seen = waiter_->current();
      if (first_.ready()) return 0;
      if (second_.ready()) return 1;
      waiter_->wait_past(seen);
    }
  }

  // As wait, and also returns 2 once also() is true (looked at after the first, before the
  // second): for a thread that is handed work another way as well, told through notify().
  template <class Also>
  std::size_t wait(Also&& also) {
    for (;;) {
      const std::uint64_t seen = waiter_->current();
      if (first_.ready()) return 0;
      if (also()) return 2;
      if (second_.ready()) return 1;
      waiter_->wait_past(seen);
    }
  }

  // Any thread: wakes a wait in progress to look again.
  void notify() { waiter_->notify(); }

  // As wait, but gives up after `limit`: nullopt when neither was ready by then.
  std::optional<std::size_t> wait_for(std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::uint64_t seen = waiter_->current();
      if (first_.ready()) return 0;
      if (second_.ready()) return 1;
      if (!waiter_->wait_past_until(seen, deadline)) return std::nullopt;
    }
  }

  // True when either is ready now.
  bool ready() const { return first_.ready() || second_.ready(); }

 private:
  Receiver<A>& first_;
  Receiver<B>& second_;
  std::shared_ptr<detail::Waiter> waiter_;
};

// Waits without a time limit until one of the two receivers is ready (has an item or has lost
// all its senders) and returns its index, 0 or 1; when both are ready, 0.
template <class A, class B>
std::size_t wait_any(Receiver<A>& first, Receiver<B>& second) {
  return EitherReady<A, B>(first, second).wait();
}

}  // namespace plovan::net
