#include "stream/clock_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace plovan::stream {

namespace {

constexpr double kNormalScale = 1.4826;  // a median absolute deviation as a normal standard deviation

// Room for one fit, kept by each thread between fits: a window's arrays are hundreds of
// kilobytes, which fresh allocations would fault in page by page every time.
struct Workspace {
  std::vector<double> x, y, residual, some, deviation, lows, spread, px, py, slopes;
  std::vector<char> near, kept;
  std::vector<size_t> starts;
};

// The median of `a` (not empty), reordering it.
double median(std::vector<double>& a) {
  const size_t k = a.size() / 2;
  std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(k), a.end());
  const double upper = a[k];
  if (a.size() % 2 != 0) return upper;
  return 0.5 * (*std::max_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(k)) + upper);
}

// The median slope of the pairs of one point of the older half and one of the newer (Theil and
// Sen's estimator over distant pairs: close pairs only add noise).
double median_slope(const std::vector<double>& x, const std::vector<double>& y, std::vector<double>& slopes) {
  const size_t half = x.size() / 2;
  slopes.clear();
  for (size_t i = half; i < x.size(); ++i) {
    for (size_t j = 0; j < half; ++j) {
      const double dx = x[i] - x[j];
      if (dx > 0) slopes.push_back((y[i] - y[j]) / dx);
    }
  }
  if (slopes.empty()) return (y.back() - y.front()) / (x.back() - x.front());
  return median(slopes);
}

// A first slope with no line to start from: through the earliest arrival of each bin (relative
// to the line so far) with medians, from the slope between the ends.
double minima_line(std::span<const double> x, std::span<const double> y, const std::vector<size_t>& starts,
                   Workspace& w) {
  const size_t n = x.size();
  double slope = (y.back() - y.front()) / (x.back() - x.front());
  if (starts.size() < 2) return slope;
  std::vector<double>& px = w.px;
  std::vector<double>& py = w.py;
  for (int round = 0; round < 3; ++round) {
    px.clear();
    py.clear();
    for (size_t b = 0; b < starts.size(); ++b) {
      const size_t end = b + 1 < starts.size() ? starts[b + 1] : n;
      size_t low = starts[b];
      for (size_t i = low + 1; i < end; ++i) {
        if (y[i] - x[i] * slope < y[low] - x[low] * slope) low = i;  // the first of the lowest
      }
      px.push_back(x[low]);
      py.push_back(y[low]);
    }
    if (px.size() >= 2 && px.back() > px.front()) slope = median_slope(px, py, w.slopes);
  }
  return slope;
}

// The least-squares slope of the updates whose delays (about the line of `slope`) lie within
// `trim` robust deviations of their median, refined `rounds` times (until the same updates come
// again).
double trimmed_slope(std::span<const double> x, std::span<const double> y, double slope, int rounds,
                     const ClockFitSettings& s, Workspace& w) {
  const size_t n = x.size();
  const size_t stride = 1 + n / s.median_of;
  std::vector<double>& residual = w.residual;
  std::vector<double>& some = w.some;
  std::vector<double>& deviation = w.deviation;
  std::vector<char>& near = w.near;
  std::vector<char>& kept = w.kept;
  residual.resize(n);
  near.resize(n);
  kept.clear();
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < n; ++i) residual[i] = y[i] - x[i] * slope;
    some.clear();
    for (size_t i = 0; i < n; i += stride) some.push_back(residual[i]);
    deviation = some;
    const double centre = median(deviation);
    for (double& d : some) d = std::abs(d - centre);
    const double band = std::max(s.trim * kNormalScale * median(some), s.min_band_s);
    // without branches (the band's edge is random: a branch on it mispredicts), through plain
    // pointers (stores of chars may alias anything, so the vectors' own would be reloaded)
    char* in_band = near.data();
    const double* xs = x.data();
    const double* ys = y.data();
    const double* res = residual.data();
    double count = 0, sum_x = 0;
    for (size_t i = 0; i < n; ++i) {
      const bool inside = std::abs(res[i] - centre) <= band;
      in_band[i] = static_cast<char>(inside);
      const double weight = inside ? 1.0 : 0.0;
      count += weight;
      sum_x += weight * xs[i];
    }
    if (near == kept) break;  // the same updates again: the same slope
    kept.assign(near.begin(), near.end());
    if (count < 2) break;
    const double mean_x = sum_x / count;
    double sxx = 0, sxy = 0;  // the centred x sum to zero: y needs no centring
    for (size_t i = 0; i < n; ++i) {
      const double dx = in_band[i] != 0 ? xs[i] - mean_x : 0.0;
      sxx += dx * dx;
      sxy += dx * ys[i];
    }
    if (!(sxx > 0)) break;
    const double fitted = sxy / sxx;
    if (!(fitted > 0)) break;
    slope = fitted;
  }
  return slope;
}

}  // namespace

std::optional<ClockLine> fit_clock(std::span<const double> received, std::span<const uint64_t> ticks, double rate,
                                   const ClockFitSettings& s) {
  const size_t n = std::min(received.size(), ticks.size());
  if (n < 2) return std::nullopt;
  const uint64_t tick0 = ticks[n - 1];
  thread_local Workspace w;
  std::vector<double>& x = w.x;
  std::vector<double>& y = w.y;
  x.resize(n);
  y.resize(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(static_cast<int64_t>(ticks[i] - tick0));  // ticks before the newest: negative
    y[i] = received[i] - received[n - 1];
  }
  const double span = y[n - 1] - y[0];
  if (!(x[0] < 0) || !(span > 0)) return std::nullopt;  // no time has passed in ticks or on the host yet
  const double bin_s = std::max({s.min_bin_s, span / static_cast<double>(s.max_bins),
                                 std::min(static_cast<double>(s.min_per_bin) * span / static_cast<double>(n - 1),
                                          span / static_cast<double>(2 * s.ready_bins))});
  std::vector<size_t>& starts = w.starts;  // where each time bin's updates begin
  starts.clear();
  int64_t last_bin = -1;
  for (size_t i = 0; i < n; ++i) {
    // the times never go back, so the quotient is never negative: truncation is its floor
    const auto bin = static_cast<int64_t>((y[i] - y[0]) / bin_s);
    if (bin != last_bin) starts.push_back(i);
    last_bin = bin;
  }
  double slope = rate > 0 ? 1.0 / rate : minima_line(x, y, starts, w);  // the last line is a robust start
  slope = trimmed_slope(x, y, slope, rate > 0 ? 2 : 4, s, w);
  if (!(slope > 0)) return std::nullopt;
  // the offset from the floor of the delays: the median of the bins' earliest arrivals about the
  // line (a single early update, or a bin of late ones, does not move it)
  std::vector<double>& lows = w.lows;
  lows.clear();
  for (size_t b = 0; b < starts.size(); ++b) {
    const size_t end = b + 1 < starts.size() ? starts[b + 1] : n;
    double low = std::numeric_limits<double>::infinity();
    for (size_t i = starts[b]; i < end; ++i) low = std::min(low, y[i] - x[i] * slope);
    lows.push_back(low);
  }
  ClockLine line;
  line.bins = lows.size();
  w.spread.assign(lows.begin(), lows.end());
  const double intercept = median(w.spread);
  if (lows.size() >= 3) {
    for (double& d : lows) d = std::abs(d - intercept);
    line.scale = kNormalScale * median(lows);
  } else {
    line.scale = std::numeric_limits<double>::quiet_NaN();
  }
  line.tick0 = tick0;
  line.host0 = received[n - 1] + intercept;
  line.rate = 1.0 / slope;
  line.span_s = span;
  return line;
}

}  // namespace plovan::stream
