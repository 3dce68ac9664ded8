#include "zorva_lane_receipts/digest.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "canonical_text.hpp"
#include "zorva_lane_receipts/canonical.hpp"

namespace zorva_lane_receipts::digest {
namespace {

constexpr std::size_t kHashBytes = 32;

std::string hex_digits(const unsigned char (&hash)[kHashBytes]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof hash);
  for (const unsigned char byte : hash) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

// OpenSSL's SHA-256, which uses the processor's SHA instructions where it has
// them. The hash itself cannot fail; OpenSSL can only fail to allocate its
// context, which is reported like any memory failure (std::bad_alloc) and
// never as a digest.
class EvpSha256 {
 public:
  EvpSha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) failed();
    if (EVP_DigestInit_ex2(ctx_, sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      failed();
    }
  }
  ~EvpSha256() { EVP_MD_CTX_free(ctx_); }
  EvpSha256(const EvpSha256&) = delete;
  EvpSha256& operator=(const EvpSha256&) = delete;

  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_, data, size) != 1) failed();
  }
  void finish(unsigned char (&hash)[kHashBytes]) {
    if (EVP_DigestFinal_ex(ctx_, hash, nullptr) != 1) failed();
  }

 private:
  // Fetched once for the process: an explicit fetch spares each hash the
  // look-up by name of an implicit one. A failed fetch is retried next time.
  static const EVP_MD* sha256() {
    static EVP_MD* const md = [] {
      EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      if (fetched == nullptr) failed();
      return fetched;
    }();
    return md;
  }

  [[noreturn]] static void failed() {
    ERR_clear_error();
    throw std::bad_alloc();
  }

  EVP_MD_CTX* ctx_;
};

// A canonical-writer sink that hashes what it is given, gathered into a
// fixed buffer so the hash sees large blocks rather than single bytes.
template <class Hash>
class HashSink {
 public:
  void put(char c) {
    if (used_ == kCapacity) flush();
    buffer_[used_++] = static_cast<unsigned char>(c);
  }

  void put(std::string_view text) {
    if (text.size() > kCapacity - used_) {
      flush();
      if (text.size() >= kCapacity) {
        hash_.update(text.data(), text.size());
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }

  // The lowercase hex digest.
  std::string finish_hex() {
    flush();
    unsigned char hash[kHashBytes];
    hash_.finish(hash);
    return hex_digits(hash);
  }

 private:
  static constexpr std::size_t kCapacity = 16384;

  void flush() {
    hash_.update(buffer_.data(), used_);
    used_ = 0;
  }

  Hash hash_;
  std::array<unsigned char, kCapacity> buffer_;
  std::size_t used_ = 0;
};

// The hex SHA-256 of the bytes `write` gives a sink.
template <class Write>
std::string hashed(const Write& write) {
  HashSink<EvpSha256> sink;
  write(sink);
  return sink.finish_hex();
}

std::string hex_of(std::string_view bytes) {
  return hashed([bytes](auto& sink) { sink.put(bytes); });
}

std::string prefixed(std::string_view bytes) { return "sha256:" + hex_of(bytes); }

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex_of(bytes); }

std::string evidence_digest(std::string_view context, std::span<const nlohmann::json> items,
                            std::string_view tail) {
  // The canonical text is streamed into the hash through a small buffer:
  // the (possibly large) rows are never copied into one text of their own.
  return "sha256:" + hashed([&](auto& sink) {
    sink.put('[');
    canonical::detail::put_string(kEvidenceSchema, sink);
    sink.put(',');
    canonical::detail::put_string(context, sink);
    sink.put(",[");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) sink.put(',');
      canonical::detail::put_value(items[i], sink);
    }
    sink.put("],");
    canonical::detail::put_string(tail, sink);
    sink.put(']');
  });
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
