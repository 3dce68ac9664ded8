#include "zorva_lane_receipts/digest.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

#include "zorva_lane_receipts/canonical.hpp"

namespace zorva_lane_receipts::digest {
namespace {

// SHA-256 needs no library initialisation; it is pure computation.
std::string hex_of(std::string_view bytes) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof hash);
  for (const unsigned char byte : hash) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::string prefixed(std::string_view bytes) { return "sha256:" + hex_of(bytes); }

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex_of(bytes); }

std::string evidence_digest(std::string_view context, std::span<const nlohmann::json> items,
                            std::string_view tail) {
  // Written straight into one buffer rather than through a copied array value,
  // so the (possibly large) rows are never duplicated.
  std::string text;
  text.push_back('[');
  canonical::write_string(kEvidenceSchema, text);
  text.push_back(',');
  canonical::write_string(context, text);
  text.append(",[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text.push_back(',');
    canonical::write(items[i], text);
  }
  text.append("],");
  canonical::write_string(tail, text);
  text.push_back(']');
  return prefixed(text);
}

std::string worktree_diff_digest(std::string_view patch, std::span<const WorktreeFile> files) {
  std::vector<const WorktreeFile*> order;
  order.reserve(files.size());
  for (const auto& file : files) order.push_back(&file);
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::stable_sort(order.begin(), order.end(),
                   [](const WorktreeFile* a, const WorktreeFile* b) { return a->path < b->path; });

  std::string text;
  text.push_back('[');
  canonical::write_string(kWorktreeDiffSchema, text);
  text.push_back(',');
  canonical::write_string(hex_of(patch), text);
  text.append(",[");
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) text.push_back(',');
    text.push_back('[');
    canonical::write_string(order[i]->path, text);
    text.push_back(',');
    canonical::write_string(order[i]->content_digest, text);
    text.push_back(']');
  }
  text.append("]]");
  return prefixed(text);
}

}  // namespace zorva_lane_receipts::digest
