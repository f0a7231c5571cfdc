#pragma once

// The proxy decision, made the way libcurl would make it from the environment, but made once
// by the tool so that messages, loopback and NO_PROXY all agree with what is sent.

#include "http/connection_settings.hpp"
#include "http/loopback.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dorvs {

// Returns the proxy that requests to host (without brackets) over scheme ("https" or "http")
// go through: https_proxy or HTTPS_PROXY for https, http_proxy for http (never HTTP_PROXY,
// which a web server's CGI could set), then all_proxy or ALL_PROXY. None for a loopback host,
// a host that no_proxy or NO_PROXY lists, or when none is set. Throws SettingsError, naming
// the variable and showing the URL with its user part as "***", when the proxy to be used
// is malformed.
std::optional<ProxyRoute> chooseProxy(const Environment& environment, std::string_view scheme,
                                      const std::string& host, Loopback loopback);

// Returns the URL with everything between "://" and the last "@" (its user part) replaced
// by "***"; the URL unchanged when it has none.
std::string withoutUserPart(std::string_view url);

// Returns whether a no_proxy list (names, domains, addresses and address/bits, separated by
// commas or blanks; "*" for every host) sends host directly.
bool noProxyListsHost(std::string_view list, const std::string& host);

} // namespace dorvs
