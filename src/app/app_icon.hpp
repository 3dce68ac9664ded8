#pragma once
// The default window icon: the application's artwork as 8-bit RGBA pixels,
// opaque with transparent rounded corners. It is drawn from a few shapes
// rather than stored pixel by pixel.

#include <cstdint>
#include <vector>

namespace app::app_icon {

struct DefaultIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

inline constexpr unsigned kSize = 1024;

// The 1024 by 1024 icon (4,194,304 bytes of pixels).
DefaultIcon draw();

// The default icon as the generated shell context holds it: its size, and
// its pixels drawn each time they are asked for. Only the windows' icons
// need them, once, scaled far down; 4 MiB of pixels kept for that would be
// one of the largest things in the user interface's memory.
struct DefaultIconArtwork {
  unsigned width = kSize;
  unsigned height = kSize;
  DefaultIcon draw() const { return app_icon::draw(); }
};

}  // namespace app::app_icon
