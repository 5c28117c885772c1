#pragma once
// The voice bars' motion without any drawing: three bar lengths following a level, a
// visibility fading toward its target, and the once-only callback of a finished fade-out.
// Plain C++, stepped one frame at a time (VoiceBars steps it every FRAME_MS on the UI thread).

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace quillory::ui {

inline constexpr int FRAME_MS = 40;
inline constexpr double FRAME_SECONDS = 0.04;

struct BarSpec {
  double gain, ease, frequency_hz;
};
// Left to right.
inline constexpr std::array<BarSpec, 3> BARS{{{0.82, 0.45, 3.1}, {1.0, 0.6, 2.3}, {0.68, 0.35, 4.0}}};

class BarsMotion {
 public:
  // The live level 0..1; may throw, which counts as silence for that frame.
  using LevelSource = std::function<double()>;

  // Lengths between 16 px and `height` − 12 px.
  explicit BarsMotion(int height);

  // One frame: time, level (the pulse while processing, the clamped source otherwise),
  // bar lengths, visibility; then the pending fade-out callback, if the bars just vanished.
  void step(const LevelSource& level_source);

  // Drops any pending callback; heads for full visibility.
  void fade_in();
  // Replaces the pending callback (also by none); heads for invisibility.
  void fade_out(std::function<void()> on_hidden = {});
  void set_processing(bool processing) { processing_ = processing; }

  double t() const { return t_; }
  double alpha() const { return alpha_; }
  double alpha_target() const { return alpha_target_; }
  bool processing() const { return processing_; }
  bool callback_pending() const { return static_cast<bool>(on_hidden_); }
  const std::array<double, 3>& heights() const { return heights_; }
  double min_h() const { return min_h_; }
  double max_h() const { return max_h_; }

 private:
  double level(const LevelSource& level_source) const;

  std::array<double, 3> heights_{0.0, 0.0, 0.0};
  double t_ = 0.0;
  double min_h_ = 16.0;
  double max_h_;
  double alpha_ = 0.0;
  double alpha_target_ = 0.0;
  std::function<void()> on_hidden_;
  bool processing_ = false;
};

// The nearest whole number; halves go to the even neighbour (127.5 → 128, 76.5 → 76).
double round_half_even(double x);

// "#rrggbb" (lower case) between two "#RRGGBB" colours: c1 at t = 0, c2 at t = 1, each
// component rounded half to even. Throws std::invalid_argument for a malformed colour.
std::string blend(std::string_view c1, std::string_view c2, double t);

}  // namespace quillory::ui
