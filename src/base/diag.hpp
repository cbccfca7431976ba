#pragma once
// Diagnostic lines of the background threads. Each line reaches its stream in one write, so
// lines from several threads never interleave and show up at once next to Python's own output.
//
// Lines a peer can cause once per frame or message go through a Throttle, one per connection: a
// hostile hub must not be able to fill a disk through our standard error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace plovan::diag {

// Writes `line` followed by a line feed to standard output.
void out_line(std::string_view line);
// Writes `line` followed by a line feed to standard error.
void err_line(std::string_view line);

enum class Stream { Out, Err };

// Writes `line` to `stream` (out_line or err_line).
void write(Stream stream, std::string_view line);

// Bounds the lines of one connection. A line is printed as it is (its text never changes) at most
// kPerWindow times within kWindow of its first showing; repeats past that are counted, and when
// that window has passed (the burst is over) or the connection ends, one line says how many were
// left out: `"<line>" repeated N more times`, on the line's own stream. At most kDistinct
// different lines are followed within a window: lines past those are counted together and
// summed up as `N more diagnostic lines not shown` (a peer that varies its lines cannot make
// us print more either). At most (kPerWindow + 1) * kDistinct + 2 lines a window, whatever comes.
// Any thread; lines go out in the order they are admitted.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPerWindow = 5;
  static constexpr std::chrono::milliseconds kWindow{1000};
  static constexpr std::size_t kDistinct = 32;

  // `now` and `sink` replace the steady clock and the standard streams (for tests).
  explicit Throttle(std::function<Clock::time_point()> now = {},
                    std::function<void(Stream, std::string_view)> sink = {});
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Prints `line` on `stream`, or counts it as a repeat left out.
  void line(Stream stream, std::string_view line);
  // As line(), for a caller that prints the line itself (after flushing a stream of its own):
  // true when it is to be printed now; the count of those left out is the throttle's to tell.
  bool admit(Stream stream, std::string_view line);

  // Called, outside the throttle's lock, each time a window starts holding back lines, with the
  // time that window ends: the owner arranges for flush_due() to run then.
  void on_held_back(std::function<void(Clock::time_point)> call);

  // Prints the count of each burst whose window has passed; returns when the next window that
  // holds back lines ends, if one does.
  std::optional<Clock::time_point> flush_due();
  // Prints every count held back, whatever its window, and forgets every line: the connection
  // has ended (lines after this start afresh).
  void flush();

 private:
  struct Seen {
    Clock::time_point until;  // the end of this line's window
    int shown = 0;
    std::uint64_t held = 0;
  };
  struct Others {
    std::optional<Clock::time_point> until;
    std::uint64_t held = 0;
  };
  enum class Verdict { Print, Hold, HoldFirst };
  Verdict judge(Stream stream, std::string_view line, Clock::time_point now, Clock::time_point& until);
  void expire(Clock::time_point now);
  void summarise(Stream stream, const std::string& line, std::uint64_t held);
  void summarise_others(Stream stream, std::uint64_t held);
  void emit(Stream stream, std::string_view line);
  void tell_held_back(Clock::time_point until);

  std::function<Clock::time_point()> now_;
  std::function<void(Stream, std::string_view)> sink_;
  std::function<void(Clock::time_point)> held_back_;
  std::mutex mutex_;
  // By stream: the lines followed in their window.
  std::map<std::string, Seen, std::less<>> seen_[2];
  Others others_[2];
};

}  // namespace plovan::diag
