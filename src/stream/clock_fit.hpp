#pragma once
// The line that maps a hub's clock onto this computer's: fitted through the arrival times of a
// stream's updates against the ticks of each update's newest sample. Plain C++, no Python.
//
// Arrivals are the hub's time plus a delay (network, scheduling) that is never negative and
// mostly small; some updates are held up far longer. The slope is a least-squares fit of the
// updates whose delays lie within a robust band about their median (the bulk of the delays pins
// it far better than the few lowest; late ones fall outside the band); the line's offset sits on
// the floor of the delays: the median of the earliest arrival (about the line) of each time bin.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace plovan::stream {

struct ClockFitSettings {
  double min_bin_s = 0.25;   // the shortest time bin; bins grow to hold about min_per_bin updates
  size_t min_per_bin = 40;
  size_t max_bins = 64;      // the most bins the offset is taken over
  size_t ready_bins = 4;     // bins span at most 1 / (2 * ready_bins) of the time, so early fits get that many
  double trim = 3.5;         // the band: this many robust deviations of the delays about their median,
  double min_band_s = 20e-6; // and at least this wide
  size_t median_of = 2048;   // the band's centre and width are medians over about this many updates
};

struct ClockLine {
  uint64_t tick0 = 0;  // the newest update's ticks
  double host0 = 0;    // the host second at tick0 (on the floor of the delays)
  double rate = 0;     // ticks per host second
  double scale = 0;    // how far the bins' earliest arrivals scatter about the line (a robust
                       // deviation, seconds; nan with fewer than 3 bins)
  size_t bins = 0;     // time bins with updates in them
  double span_s = 0;   // host seconds from the oldest arrival to the newest
};

// `received`: host seconds at which the updates arrived (never going back); `ticks`: the hub's
// ticks of each update's newest sample; as many of each. `rate`: the last line's (above 0: the
// fit starts from it), or 0 for none. Nothing while there is no line: fewer than two updates, no
// time passed on either clock, or no rising line through them.
std::optional<ClockLine> fit_clock(std::span<const double> received, std::span<const uint64_t> ticks, double rate,
                                   const ClockFitSettings& settings = {});

}  // namespace plovan::stream
