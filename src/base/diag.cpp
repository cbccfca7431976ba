/*
 * Writes each diagnostic line to standard output or standard error as one whole write, and
 * implements Throttle, which limits the lines of one connection. line() and admit() take mutex_
 * and ask judge() to print or hold the text; judge() first runs expire(), which prints the counts
 * of windows that have passed. The held-back hook runs only after the lock is released. seen_ and
 * others_ keep one slot per stream, and all of it is guarded by mutex_. flush_due() and flush()
 * (also run by the destructor) print the counts still held.
 */
#include "base/diag.hpp"

#include <algorithm>
#include <string>

#include "platform/platform.hpp"

namespace plovan::diag {
namespace {

// Line and line feed go into one buffer so that a single write_whole carries them, and another
// thread's line cannot split them.
void write_line(platform::Stream stream, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  platform::write_whole(stream, buf);
}

// Out uses slot 0 and Err uses slot 1 of seen_ and others_.
std::size_t index(Stream stream) { return stream == Stream::Out ? 0 : 1; }

}  // namespace

void out_line(std::string_view line) { write_line(platform::Stream::Out, line); }
void err_line(std::string_view line) { write_line(platform::Stream::Err, line); }

void write(Stream stream, std::string_view line) {
  write_line(stream == Stream::Out ? platform::Stream::Out : platform::Stream::Err, line);
}

// An empty `now` or `sink` falls back to the steady clock and diag::write.
Throttle::Throttle(std::function<Clock::time_point()> now, std::function<void(Stream, std::string_view)> sink)
    : now_(now ? std::move(now) : [] { return Clock::now(); }), sink_(sink ? std::move(sink) : std::function<void(Stream, std::string_view)>(&diag::write)) {}

Throttle::~Throttle() { flush(); }

void Throttle::on_held_back(std::function<void(Clock::time_point)> call) {
  std::lock_guard lock(mutex_);
  held_back_ = std::move(call);
}

void Throttle::line(Stream stream, std::string_view text) {
  Clock::time_point until;
  Verdict verdict;
  {
    std::lock_guard lock(mutex_);
    verdict = judge(stream, text, now_(), until);
    // Emitting under the lock keeps the output in the order lines were admitted.
    if (verdict == Verdict::Print) emit(stream, text);
  }
  // tell_held_back takes mutex_ itself, and std::mutex is not recursive, so it must run after the
  // lock is released.
  if (verdict == Verdict::HoldFirst) tell_held_back(until);
}

bool Throttle::admit(Stream stream, std::string_view text) {
  Clock::time_point until;
  Verdict verdict;
  {
    std::lock_guard lock(mutex_);
    verdict = judge(stream, text, now_(), until);
  }
  if (verdict == Verdict::HoldFirst) tell_held_back(until);
  return verdict == Verdict::Print;
}

Throttle::Verdict Throttle::judge(Stream stream, std::string_view text, Clock::time_point now,
                                  Clock::time_point& until) {
  // Expiring first frees the slots of windows that have passed, so their summaries come out before
  // this line.
  expire(now);
  auto& seen = seen_[index(stream)];
  auto it = seen.find(text);
  if (it == seen.end()) {
    // The kDistinct limit counts both streams together: with 32 texts followed, a new 33rd text on
    // either stream goes to others_.
    if (seen_[0].size() + seen_[1].size() < kDistinct) {
      seen.emplace(std::string(text), Seen{now + kWindow, 1, 0});
      return Verdict::Print;
    }
    Others& others = others_[index(stream)];
    if (!others.until) others.until = now + kWindow;
    until = *others.until;
    // Only the first held line returns HoldFirst, so the hook fires once per window: shown 5
    // times, the 6th is HoldFirst and the 7th is Hold.
    return ++others.held == 1 ? Verdict::HoldFirst : Verdict::Hold;
  }
  Seen& s = it->second;
  // shown starts at 1 when the text is inserted, so four more prints follow the first.
  if (s.shown < kPerWindow) {
    ++s.shown;
    return Verdict::Print;
  }
  until = s.until;
  return ++s.held == 1 ? Verdict::HoldFirst : Verdict::Hold;
}

// Ends every window that has passed by `now`, with the count of what it held back.
void Throttle::expire(Clock::time_point now) {
  for (const Stream stream : {Stream::Out, Stream::Err}) {
    auto& seen = seen_[index(stream)];
    for (auto it = seen.begin(); it != seen.end();) {
      if (it->second.until > now) {
        ++it;
        continue;
      }
      // A window that held nothing ends silently.
      if (it->second.held != 0) summarise(stream, it->first, it->second.held);
      it = seen.erase(it);
    }
    Others& others = others_[index(stream)];
    if (others.until && *others.until <= now) {
      if (others.held != 0) summarise_others(stream, others.held);
      // Resetting clears until, so the next held line opens a fresh window.
      others = {};
    }
  }
}

std::optional<Throttle::Clock::time_point> Throttle::flush_due() {
  std::lock_guard lock(mutex_);
  expire(now_());
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  for (const Stream stream : {Stream::Out, Stream::Err}) {
    for (const auto& [text, s] : seen_[index(stream)]) {
      // Only windows that hold lines need a timed flush; the others simply expire.
      if (s.held != 0) consider(s.until);
    }
    const Others& others = others_[index(stream)];
    if (others.until && others.held != 0) consider(*others.until);
  }
  return next;
}

void Throttle::flush() {
  std::lock_guard lock(mutex_);
  for (const Stream stream : {Stream::Out, Stream::Err}) {
    auto& seen = seen_[index(stream)];
    for (const auto& [text, s] : seen) {
      if (s.held != 0) summarise(stream, text, s.held);
    }
    seen.clear();
    Others& others = others_[index(stream)];
    if (others.held != 0) summarise_others(stream, others.held);
    others = {};
  }
}

void Throttle::summarise(Stream stream, const std::string& text, std::uint64_t held) {
  std::string line;
  line.reserve(text.size() + 40);
  line.push_back('"');
  line.append(text);
  line.append("\" repeated ");
  line.append(std::to_string(held));
  line.append(held == 1 ? " more time" : " more times");
  emit(stream, line);
}

void Throttle::summarise_others(Stream stream, std::uint64_t held) {
  emit(stream, std::to_string(held) + (held == 1 ? " more diagnostic line not shown" : " more diagnostic lines not shown"));
}

// Every caller holds mutex_, so the sink must not call back into this Throttle.
void Throttle::emit(Stream stream, std::string_view text) { sink_(stream, text); }

void Throttle::tell_held_back(Clock::time_point until) {
  std::function<void(Clock::time_point)> call;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under the lock so on_held_back may replace it meanwhile; the copy is
    // called unlocked.
    call = held_back_;
  }
  if (call) call(until);
}

}  // namespace plovan::diag
