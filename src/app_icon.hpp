#pragma once
// The default window icon: the application's artwork as 8-bit RGBA pixels,
// opaque with transparent rounded corners. It is drawn from a few shapes when
// the generated shell context is built rather than stored pixel by pixel.

#include <cstdint>
#include <vector>

struct DefaultIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

namespace app_icon {

inline constexpr unsigned kSize = 1024;

// The 1024 by 1024 icon (4,194,304 bytes of pixels).
DefaultIcon draw();

}  // namespace app_icon
