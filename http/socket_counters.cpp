/*
 * Asks the kernel about a TCP socket's outgoing bytes and local port, and ends its connection
 * early. The functions keep no state and leave the descriptor open.
 */
#include "http/socket_counters.hpp"

#include <arpa/inet.h>
#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace dorvs {

std::optional<SocketCounters> readSocketCounters(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  // The kernel writes back how much of the structure it filled; a length that stops short of
  // tcpi_bytes_acked means the field was never set.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return std::nullopt;
  }
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0 || unsent > queued) {
    unsent = queued; // a kernel that cannot tell counts every byte queued as unsent
  }
  return SocketCounters{info.tcpi_bytes_acked, static_cast<std::uint64_t>(queued),
                        static_cast<std::uint64_t>(unsent)};
}

int localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  // The port's place depends on the address family, and it is stored in network byte order.
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

void discardOnClose(int fd) {
  // Lingering switched on with a timeout of zero makes close drop unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void shutDownConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

} // namespace dorvs
