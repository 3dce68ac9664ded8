// Packs a front-end output folder into a C++ source file: every file becomes
// one entry of the asset table, keyed by its path inside the folder (with a
// leading "/") and stored Brotli-compressed; every script (".js") also gives
// one "'sha256-<base64>'" source over its uncompressed bytes, for the page
// policy.
//
//   zorva_embed_assets <front-end folder> <output .cpp>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/crypto_init.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string compressed;
};

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& input, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string script_digest(const std::string& bytes) {
  return "'sha256-" + base::base64_encode(base::sha256(bytes)) + "'";
}

// A C++ string literal of `bytes`, split over lines. Every byte that is not
// plain printable ASCII is written as a three-digit octal escape, which can
// never run into the character after it.
void write_literal(std::ostream& out, const std::string& bytes) {
  constexpr std::size_t kLineBytes = 96;
  out << "    \"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= kLineBytes) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++column;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
      column += 4;
    }
  }
  out << "\"";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <front-end folder> <output .cpp>\n", argv[0]);
    return 64;
  }
  if (!base::crypto_init()) {
    std::fprintf(stderr, "embed_assets: libsodium failed to initialise\n");
    return 1;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot read %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }

  std::vector<Entry> entries;
  std::vector<std::string> digests;
  for (const fs::path& file : files) {
    std::string key = "/" + file.lexically_relative(root).generic_string();
    std::string bytes;
    if (!read_file(file, bytes)) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", file.c_str());
      return 1;
    }
    Entry entry{key, {}};
    if (!compress(bytes, entry.compressed)) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", file.c_str());
      return 1;
    }
    if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0) {
      digests.push_back(script_digest(bytes));
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::sort(digests.begin(), digests.end());
  if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.key == "/index.html"; })) {
    std::fprintf(stderr, "embed_assets: %s has no index.html\n", root.c_str());
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from the front end's output folder by tools/embed_assets.cpp.\n"
         "// Do not edit: the build writes it again whenever a front-end file changes.\n\n"
         "#include \"app/web_assets.hpp\"\n\n"
         "namespace app::web_assets {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << "\n";
    out << "constexpr char kData" << i << "[] =\n";
    write_literal(out, entries[i].compressed);
    out << ";\n\n";
  }
  out << "constexpr Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << quoted(entries[i].key) << ", std::string_view(kData" << i << ", sizeof kData" << i << " - 1)},\n";
  }
  out << "};\n\n";
  if (!digests.empty()) {
    out << "constexpr std::string_view kScriptDigests[] = {\n";
    for (const std::string& d : digests) out << "    " << quoted(d) << ",\n";
    out << "};\n\n";
  }
  out << "}  // namespace\n\n"
         "AssetTable embedded() {\n"
      << (digests.empty() ? "  return AssetTable{kAssets, {}};\n" : "  return AssetTable{kAssets, kScriptDigests};\n")
      << "}\n\n}  // namespace app::web_assets\n";

  const std::string text = out.str();
  fs::create_directories(output.parent_path(), ec);
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  fs::rename(temp, output, ec);
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot write %s: %s\n", output.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
