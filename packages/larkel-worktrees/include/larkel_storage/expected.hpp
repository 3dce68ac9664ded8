#pragma once
// The package's one value-or-failure type, under this library's names.

#include "larkel_core/expected.hpp"

namespace larkel_storage {

using larkel_core::Expected;
using larkel_core::Unexpected;
using larkel_core::unexpected;

}  // namespace larkel_storage
