#pragma once

#include <cstdint>
#include <optional>

namespace dorvs {

// What the kernel knows of a TCP connection's outgoing bytes.
struct SocketCounters {
  std::uint64_t bytesAcknowledged = 0; // by the peer, since the connection opened
  std::uint64_t bytesQueued = 0;       // handed to the kernel and not yet acknowledged
  std::uint64_t bytesUnsent = 0;       // of those, the bytes not yet put on the wire
};

// Reads the counters of the TCP socket fd; absent when fd is not a TCP socket or the
// kernel does not keep them.
std::optional<SocketCounters> readSocketCounters(int fd);

// Returns the local port of the socket fd, or 0 when it has none.
int localPort(int fd);

// Makes the close of the TCP socket fd a reset that discards what it still holds to send.
void discardOnClose(int fd);

// Shuts the TCP connection of socket fd down both ways, at once: the peer sees it end, and
// libcurl finds it dead and closes it the next time it looks.
void shutDownConnection(int fd);

} // namespace dorvs
