/*
 * Tests and builds page addresses as plain text, without parsing them.
 */
#include "platform/page_origin.hpp"

namespace platform::page_origin {

bool is_embedded_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/';
}

std::string page_uri(std::string_view page) {
  std::string uri(kOrigin);
  if (!page.starts_with('/')) uri.push_back('/');
  uri.append(page);
  return uri;
}

}  // namespace platform::page_origin
