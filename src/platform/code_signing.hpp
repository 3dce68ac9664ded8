#pragma once
// The operating system's code-signing query: the Developer ID application
// identity (signing team and signing identifier) that the system validated
// for a program file.
//
// Linux has no code-signing service, so every query here answers none and
// callers that require an identity fail closed; programs are then pinned by
// their digest alone.

#include <optional>
#include <string>
#include <string_view>

namespace platform::code_signing {

struct DeveloperIdentity {
  std::string team_identifier;
  std::string signing_identifier;
};

// The validated Developer ID application identity of the program at `path`;
// none for unsigned, ad hoc signed or otherwise unvalidated code, and for
// every failure. Linux: always none.
std::optional<DeveloperIdentity> developer_identity(std::string_view path);

}  // namespace platform::code_signing
