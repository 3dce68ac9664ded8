#pragma once
// The private origin the shell serves the application's own pages from. It is
// not the deep-link scheme: nothing outside the application opens it. Only
// pages of this origin get the command bridge.

#include <string>
#include <string_view>

namespace platform::page_origin {

inline constexpr std::string_view kScheme = "zorva-app";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "zorva-app://localhost";

// True when `uri` is a page of the private origin: exactly the origin, or
// the origin followed by "/" and a path.
bool is_embedded_uri(std::string_view uri);

// The address of an embedded page ("index.html" -> "zorva-app://localhost/index.html").
std::string page_uri(std::string_view page);

}  // namespace platform::page_origin
