#pragma once
// A value or a failure, shared by every library of the package: the
// value-or-error type of packages/zorva-expected under this package's names.

#include "zorva_expected/expected.hpp"

namespace larkel_core {

using zorva_expected::Expected;
using zorva_expected::Unexpected;
using zorva_expected::unexpected;

}  // namespace larkel_core
