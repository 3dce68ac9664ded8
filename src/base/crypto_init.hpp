#pragma once
// One-time libsodium initialisation shared by every user of the library.

namespace base {

// Initialises libsodium once per process. Thread-safe and idempotent; every
// function in base/ that needs libsodium calls it itself. Returns false when
// the library could not be initialised (callers that need randomness or
// guarded memory then fail).
bool crypto_init();

}  // namespace base
