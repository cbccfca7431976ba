/*
 * Tests the line writers and Throttle, which limits repeated diagnostic lines. Within a time
 * window, each line text on each stream is shown up to kPerWindow times, and further copies are
 * only counted. The count becomes one summary line when the window ends, at flush, or when the
 * Throttle is destroyed. The number of distinct lines tracked in a window is also bounded. The
 * Throttled fixture gives Throttle a clock that the test moves by hand and a writer that records
 * lines, so a window ends only when pass is called.
 */
#include "base/diag.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Diag, WritesWholeLinesToTheirStreams) {
  // Both streams are captured before anything is written; each helper adds the newline itself.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  plovan::diag::out_line("to standard output");
  plovan::diag::err_line("to standard error");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to standard output\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error\n");
}

}  // namespace

namespace {

using plovan::diag::Stream;
using plovan::diag::Throttle;
using Clock = Throttle::Clock;

// A throttle on a clock the test moves, writing into a list of "out:"/"err:" lines.
struct Throttled {
  Clock::time_point now{};
  std::vector<std::string> lines;
  // The clock and writer callbacks reach now and lines through this, so each Throttled object is
  // used where it was built.
  Throttle throttle{[this] { return now; },
                    [this](Stream s, std::string_view line) {
                      lines.push_back((s == Stream::Out ? "out:" : "err:") + std::string(line));
                    }};
  void pass(std::chrono::milliseconds ms) { now += ms; }
};

TEST(Throttle, ALineIsShownAFewTimesAWindowThenCounted) {
  Throttled t;
  std::vector<Clock::time_point> held_back;
  t.throttle.on_held_back([&](Clock::time_point until) { held_back.push_back(until); });
  const Clock::time_point start = t.now;
  // Of the 100 copies, kPerWindow are shown and the other 95 are counted, so these expectations
  // need kPerWindow to be 5.
  for (int i = 0; i < 100; ++i) t.throttle.line(Stream::Err, "Frame error! Overflow");
  std::vector<std::string> shown(Throttle::kPerWindow, "err:Frame error! Overflow");
  EXPECT_EQ(t.lines, shown);
  // The callback fires once, on the first line held back in the window, and gets the time the
  // window ends.
  EXPECT_EQ(held_back, std::vector<Clock::time_point>{start + Throttle::kWindow});  // once a window
  t.pass(std::chrono::milliseconds(999));
  // flush_due writes the summaries of windows that have ended and returns the earliest deadline
  // still pending, or nullopt when none is. At 999 ms nothing is written; the further 1 ms reaches
  // start + kWindow.
  EXPECT_EQ(t.throttle.flush_due(), start + Throttle::kWindow);  // the burst is not over yet
  EXPECT_EQ(t.lines.size(), shown.size());
  t.pass(std::chrono::milliseconds(1));
  EXPECT_EQ(t.throttle.flush_due(), std::nullopt);
  shown.push_back("err:\"Frame error! Overflow\" repeated 95 more times");
  EXPECT_EQ(t.lines, shown);
  // A new window: shown again, as it is.
  t.throttle.line(Stream::Err, "Frame error! Overflow");
  shown.push_back("err:Frame error! Overflow");
  EXPECT_EQ(t.lines, shown);
  EXPECT_EQ(t.throttle.flush_due(), std::nullopt);  // nothing held back
}

TEST(Throttle, LinesAndStreamsAreCountedApartAndFlushedAtTheEnd) {
  Throttled t;
  for (int i = 0; i < Throttle::kPerWindow + 1; ++i) {
    t.throttle.line(Stream::Out, "same text");
    t.throttle.line(Stream::Err, "same text");
    t.throttle.line(Stream::Err, "other text");
  }
  // The three stream and text pairs are counted apart: each shows kPerWindow times and holds back
  // one copy.
  EXPECT_EQ(t.lines.size(), 3u * Throttle::kPerWindow);
  t.lines.clear();
  t.throttle.flush();  // the connection ends: whatever its window
  // The expected order puts Out before Err and, within a stream, texts in ascending order; a count
  // of 1 uses the singular "time".
  EXPECT_EQ(t.lines, (std::vector<std::string>{"out:\"same text\" repeated 1 more time",
                                               "err:\"other text\" repeated 1 more time",
                                               "err:\"same text\" repeated 1 more time"}));
  t.lines.clear();
  t.throttle.line(Stream::Err, "same text");  // after a flush every line starts afresh
  t.throttle.flush();
  EXPECT_EQ(t.lines, std::vector<std::string>{"err:same text"});
}

TEST(Throttle, LinesThatKeepChangingAreBoundedToo) {
  Throttled t;
  for (int i = 0; i < 1000; ++i) t.throttle.line(Stream::Err, "Frame error! InvalidLength(" + std::to_string(i) + ")");
  // Only the first kDistinct different lines are shown in the window; later new texts are neither
  // shown nor counted per text.
  EXPECT_EQ(t.lines.size(), Throttle::kDistinct);
  EXPECT_EQ(t.lines.back(), "err:Frame error! InvalidLength(" + std::to_string(Throttle::kDistinct - 1) + ")");
  t.pass(Throttle::kWindow);
  EXPECT_EQ(t.throttle.flush_due(), std::nullopt);
  // The unseen lines are summed into one line with no texts: 1000 - kDistinct of them.
  EXPECT_EQ(t.lines.back(), "err:" + std::to_string(1000 - Throttle::kDistinct) + " more diagnostic lines not shown");
}

TEST(Throttle, AdmitLeavesThePrintingToTheCaller) {
  Throttled t;
  int admitted = 0;
  // admit counts like line but writes nothing: it returns true for the first kPerWindow copies, so
  // 20 calls give 5 trues and 15 held back.
  for (int i = 0; i < 20; ++i) admitted += t.throttle.admit(Stream::Err, "printed by the caller") ? 1 : 0;
  EXPECT_EQ(admitted, Throttle::kPerWindow);
  EXPECT_TRUE(t.lines.empty());
  t.throttle.flush();
  EXPECT_EQ(t.lines, std::vector<std::string>{"err:\"printed by the caller\" repeated 15 more times"});
}

TEST(Throttle, WritesToTheStandardStreamsByDefault) {
  testing::internal::CaptureStderr();
  {
    Throttle throttle;
    for (int i = 0; i < Throttle::kPerWindow + 2; ++i) throttle.line(Stream::Err, "again");
  }  // dropped: what it held back is told
  std::string expected;
  for (int i = 0; i < Throttle::kPerWindow; ++i) expected += "again\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected + "\"again\" repeated 2 more times\n");
}

}  // namespace
