// The check of absolute http(s) URLs shared by the configuration and the wiring.
#pragma once

#include <string_view>

namespace quorvel::config {

// scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment], with an http
// or https scheme in any letter case, a host that is not empty, and no white space or control
// character anywhere. Stricter than browsers where they disagree with each other.
bool is_absolute_http_url(std::string_view url);

}  // namespace quorvel::config
