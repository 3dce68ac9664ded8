#include "app/app_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace app::app_icon {

namespace {

struct Point {
  double x;
  double y;
};

// The mark, on a 64-unit grid: a "Z" of three strokes.
constexpr std::array<Point, 10> kMark{{
    {18, 18},
    {46, 18},
    {46, 24},
    {27, 40},
    {46, 40},
    {46, 46},
    {18, 46},
    {18, 40},
    {37, 24},
    {18, 24},
}};

constexpr double kCornerRadius = 14.0;  // grid units, as the page icon

}  // namespace

DefaultIcon draw() {
  DefaultIcon icon;
  icon.width = kSize;
  icon.height = kSize;
  icon.rgba.resize(static_cast<std::size_t>(kSize) * kSize * 4);
  const double unit = kSize / 64.0;
  const double radius = kCornerRadius * unit;
  constexpr std::array<std::uint8_t, 3> kMarkColour{127, 209, 185};

  std::vector<double> crossings;
  for (unsigned y = 0; y < kSize; ++y) {
    const double cy = y + 0.5;
    std::uint8_t* row = icon.rgba.data() + static_cast<std::size_t>(y) * kSize * 4;

    // Background: a vertical gradient from deep blue to a darker slate.
    const double t = cy / kSize;
    const std::array<std::uint8_t, 4> background{static_cast<std::uint8_t>(27 + (16 - 27) * t),
                                                 static_cast<std::uint8_t>(32 + (19 - 32) * t),
                                                 static_cast<std::uint8_t>(48 + (27 - 48) * t), 255};
    std::memcpy(row, background.data(), 4);
    for (std::size_t filled = 4; filled < kSize * 4; filled *= 2) {
      std::memcpy(row + filled, row, std::min<std::size_t>(filled, kSize * 4 - filled));
    }

    // The mark: the spans between pairs of crossings of its outline
    // (even-odd fill), pixel centres inside.
    crossings.clear();
    for (std::size_t i = 0; i < kMark.size(); ++i) {
      const Point a{kMark[i].x * unit, kMark[i].y * unit};
      const Point b{kMark[(i + 1) % kMark.size()].x * unit, kMark[(i + 1) % kMark.size()].y * unit};
      if ((a.y <= cy) != (b.y <= cy)) crossings.push_back(a.x + (cy - a.y) * (b.x - a.x) / (b.y - a.y));
    }
    std::sort(crossings.begin(), crossings.end());
    for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
      const auto from = static_cast<unsigned>(std::clamp(std::ceil(crossings[i] - 0.5), 0.0, double(kSize)));
      const auto to = static_cast<unsigned>(std::clamp(std::ceil(crossings[i + 1] - 0.5), 0.0, double(kSize)));
      for (unsigned x = from; x < to; ++x) std::memcpy(row + x * 4, kMarkColour.data(), 3);
    }

    // Transparent corners: coverage of the rounded square along the arcs.
    const double dy = std::max({radius - cy, cy - (kSize - radius), 0.0});
    if (dy <= 0) continue;
    const auto corner = static_cast<unsigned>(std::ceil(radius));
    for (unsigned i = 0; i < corner; ++i) {
      for (const unsigned x : {i, kSize - 1 - i}) {
        const double cx = x + 0.5;
        const double dx = std::max({radius - cx, cx - (kSize - radius), 0.0});
        if (dx <= 0) continue;
        const double alpha = std::clamp(radius + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
        row[x * 4 + 3] = static_cast<std::uint8_t>(std::lround(alpha * 255.0));
      }
    }
  }
  return icon;
}

}  // namespace app::app_icon
