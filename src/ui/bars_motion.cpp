/*
 * Computes the bars' lengths and visibility frame by frame, and mixes hex colours. Each step
 * advances the clock, takes a level from the source or the processing pulse, and eases every bar
 * toward its target. It then moves alpha toward the value set by fade_in or fade_out, and runs the
 * pending callback when the bars vanish.
 */
#include "ui/bars_motion.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace quillory::ui {

BarsMotion::BarsMotion(int height) : max_h_(height - 12.0) {}

double BarsMotion::level(const LevelSource& level_source) const {
  // The sine is mapped to 0..1, so the pulse swings between 0.22 and 0.38, 2.4 times a second,
  // without asking the source.
  if (processing_) return 0.22 + 0.16 * (0.5 * std::sin(2 * std::numbers::pi * 2.4 * t_) + 0.5);
  double value = 0.0;
  try {
    value = level_source ? level_source() : 0.0;
  } catch (...) {
    return 0.0;  // a failing source is silence for this frame
  }
  // NaN passes through clamp and would then stay in heights_ through every later easing step.
  return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
}

void BarsMotion::step(const LevelSource& level_source) {
  t_ += FRAME_SECONDS;
  const double lvl = level(level_source);
  for (size_t i = 0; i < BARS.size(); ++i) {
    const auto& bar = BARS[i];
    // The index shifts the phase so the bars do not move together; scaling by lvl keeps them still
    // in silence.
    const double wobble = 0.18 * lvl * std::sin(2 * std::numbers::pi * bar.frequency_hz * t_ + double(i));
    const double target = min_h_ + (max_h_ - min_h_) * std::clamp(lvl * bar.gain + wobble, 0.0, 1.0);
    // Covers a fixed share of the gap: with ease 0.6 and target 28, a bar at 16 goes to 23.2, then
    // 26.08.
    heights_[i] += (target - heights_[i]) * bar.ease;
    // Lengths start at 0, so this lifts them to the minimum on the first frame.
    if (heights_[i] < min_h_) heights_[i] = min_h_;
  }

  const double previous = alpha_;
  alpha_ += (alpha_target_ - alpha_) * 0.22;
  // Easing alone never reaches 0, so a small rest is cut off. From 1.0, alpha shrinks by 0.78 a
  // frame and falls below 0.03 on the 15th, after 0.6 s.
  if (alpha_target_ == 0.0 && alpha_ < 0.03) {
    alpha_ = 0.0;
    if (previous > 0.0 && on_hidden_) {
      // Taken out of the slot first: the callback may start a new fade.
      auto callback = std::move(on_hidden_);
      on_hidden_ = nullptr;
      callback();
    }
  }
}

void BarsMotion::fade_in() {
  on_hidden_ = nullptr;
  alpha_target_ = 1.0;
}

void BarsMotion::fade_out(std::function<void()> on_hidden) {
  on_hidden_ = std::move(on_hidden);
  alpha_target_ = 0.0;
}

double round_half_even(double x) {
  const double floor = std::floor(x);
  const double fraction = x - floor;
  if (fraction > 0.5) return floor + 1;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1;
}

namespace {
// Reads two characters from `at`; blend checks the length before calling.
int component(std::string_view colour, size_t at) {
  const auto digit = [&](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a #RRGGBB colour: " + std::string(colour));
  };
  return digit(colour[at]) * 16 + digit(colour[at + 1]);
}
}  // namespace

std::string blend(std::string_view c1, std::string_view c2, double t) {
  for (auto c : {c1, c2}) {
    if (c.size() != 7 || c[0] != '#') throw std::invalid_argument("not a #RRGGBB colour: " + std::string(c));
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "#";
  for (size_t at = 1; at < 7; at += 2) {
    const int a = component(c1, at), b = component(c2, at);
    // From 00 to ff at t = 0.5 gives 127.5, rounded to 128 and written "80". The clamp covers a t
    // outside 0..1.
    const int v = std::clamp(static_cast<int>(round_half_even(a + (b - a) * t)), 0, 255);
    out += HEX[(v >> 4) & 0xF];
    out += HEX[v & 0xF];
  }
  return out;
}

}  // namespace quillory::ui
