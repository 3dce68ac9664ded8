#pragma once
// Namespace keys: the one name of a vault, used for its folder inside the
// state folder and for the account of its keyring item. Everything that needs
// a vault's folder computes it through derive_namespace_key, so all of them
// agree with the vault manager.
//
// The C++ namespace carries a trailing underscore because `namespace` is a
// keyword.

#include <string>
#include <string_view>

namespace storage::namespace_ {

// "v1_" followed by the 64 lowercase hex digits of
// SHA-256("tamsel-zorva-native-state:v1" 0x00 len64be(owner) owner
//         len64be(purpose) purpose).
// Owner and purpose are taken as raw bytes; any content, the empty text too.
std::string derive_namespace_key(std::string_view owner, std::string_view purpose);

}  // namespace storage::namespace_
