#include "zorva_lane_receipts/canonical.hpp"

#include <limits>

#include "canonical_text.hpp"

namespace zorva_lane_receipts::canonical {
namespace {

using detail::put_string;
using detail::put_value;

// Where the text goes: a growing buffer, or nowhere but a byte count (used to
// measure rows and to size buffers before writing).
struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view text) { out.append(text); }
};

struct CountingSink {
  std::uint64_t count = 0;
  void put(char) noexcept { add(1); }
  void put(std::string_view text) noexcept { add(text.size()); }
  void add(std::uint64_t n) noexcept {
    count =
        n > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max() : count + n;
  }
};

}  // namespace

void write(const nlohmann::json& value, std::string& out) {
  StringSink sink{out};
  put_value(value, sink);
}

void write_string(std::string_view text, std::string& out) {
  StringSink sink{out};
  put_string(text, sink);
}

std::uint64_t length(const nlohmann::json& value) noexcept {
  CountingSink sink;
  put_value(value, sink);
  return sink.count;
}

std::uint64_t string_length(std::string_view text) noexcept {
  CountingSink sink;
  put_string(text, sink);
  return sink.count;
}

}  // namespace zorva_lane_receipts::canonical
