#pragma once

#include <string>

namespace dorvs {

// How sure it is that a connection to a host stays on this machine.
enum class Loopback {
  // The host is elsewhere, or only a name lookup could tell.
  no,
  // A name that RFC 6761 keeps for this machine, but that libcurl hands to the system's
  // resolver (localhost. and names under .localhost with a trailing dot).
  byResolver,
  // An address of this machine, or a name libcurl itself takes to 127.0.0.1 and ::1.
  certain,
};

// Returns where a connection to host (an IPv6 address without its brackets) goes, read as
// libcurl reads it: every numeric IPv4 form that inet_aton takes (127.1, 0x7f.1, 2130706433),
// 0.0.0.0 and ::, which Linux connects to this machine, ::1 and IPv4-mapped loopback, and
// localhost and the names under .localhost.
Loopback loopbackOf(const std::string& host);

} // namespace dorvs
