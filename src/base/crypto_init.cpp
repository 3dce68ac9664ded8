#include "base/crypto_init.hpp"

#include <sodium.h>

namespace base {

bool crypto_init() {
  // A function-local static gives a thread-safe, run-once initialisation;
  // sodium_init() returns 1 when the library was already initialised.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace base
