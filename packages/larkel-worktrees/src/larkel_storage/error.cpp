/*
 * Turns a StorageError into one line of text for diagnostics. debug_string goes through the stream
 * operator, which visits the error's kind with Renderer; its overloads print the fields and share
 * render and quoted for nested SQLite errors and strings.
 */
#include "larkel_storage/error.hpp"

#include <ostream>
#include <sstream>

namespace larkel_storage::error {

namespace {

// Quotes and backslashes gain a backslash, and control characters become hex escapes, so the
// output stays on one line. Bytes from 0x80 up pass through, which keeps UTF-8 text intact.
void quoted(std::ostream& out, const std::string& text) {
  out << '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out << "\\u{" << kHex[(c >> 4) & 0xf] << kHex[c & 0xf] << '}';
    } else {
      out << c;
    }
  }
  out << '"';
}

void render(std::ostream& out, const SqliteError& e) {
  out << "SqliteError { code: " << e.code << ", message: ";
  quoted(out, e.message);
  out << " }";
}

struct Renderer {
  std::ostream& out;
  void operator()(const Open& e) const {
    out << "Open(";
    render(out, e.source);
    out << ')';
  }
  void operator()(const Pragma& e) const {
    out << "Pragma(";
    render(out, e.source);
    out << ')';
  }
  void operator()(const Migration& e) const {
    out << "Migration { version: " << e.version << ", source: ";
    render(out, e.source);
    out << " }";
  }
  void operator()(const SchemaMigrationDowngrade& e) const {
    out << "SchemaMigrationDowngrade { db_version: " << e.db_version << ", code_version: " << e.code_version << " }";
  }
  void operator()(const Query& e) const {
    out << "Query(";
    render(out, e.source);
    out << ')';
  }
  void operator()(const Conflict& e) const {
    out << "Conflict { table: ";
    quoted(out, e.table);
    out << ", constraint: ";
    quoted(out, e.constraint);
    out << " }";
  }
};

}  // namespace

std::string debug_string(const StorageError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const StorageError& error) {
  // Each kind the variant can hold needs an overload in Renderer, or this does not compile.
  std::visit(Renderer{out}, error.kind);
  return out;
}

}  // namespace larkel_storage::error
