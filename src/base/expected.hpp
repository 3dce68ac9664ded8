#pragma once
// The value-or-error type of this code base (packages/zorva-expected), under
// base's names.

#include "zorva_expected/expected.hpp"

namespace base {

using zorva_expected::Expected;
using zorva_expected::Unexpected;
using zorva_expected::unexpected;

}  // namespace base
