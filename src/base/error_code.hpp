#pragma once
// The shape every subsystem's failure type shares: used like an enumeration
// (Error::Name, switch, ==) and carrying a stable text per value.
//
//   struct CustodyErrorCodes {
//     enum Value : std::uint8_t { Unavailable, ... };
//   };
//   class CustodyError : public base::ErrorCode<CustodyError, CustodyErrorCodes> {
//    public:
//     using ErrorCode::ErrorCode;
//     std::string_view code() const noexcept;  // the subsystem's texts
//   };
//
// The enumeration sits in a struct of its own so that its names read as
// members of the error type; each error type picks its own default value, if
// it has one, and writes its texts.

#include <string>

namespace base {

template <class Derived, class Codes>
class ErrorCode : public Codes {
 public:
  using Value = typename Codes::Value;

  constexpr ErrorCode(Value value) noexcept : value_(value) {}  // NOLINT: used like the enumeration
  constexpr operator Value() const noexcept { return value_; }  // NOLINT

  // code() as a string: the text every caller passes on.
  std::string reason() const { return std::string(static_cast<const Derived&>(*this).code()); }

 protected:
  Value value_;
};

}  // namespace base
