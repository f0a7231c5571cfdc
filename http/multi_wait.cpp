/*
 * Asks one libcurl multi handle which sockets and which timer it is waiting on, in a form another
 * poll can take. Nothing is kept between calls, and a libcurl call that fails becomes a
 * TransportError.
 */
#include "http/multi_wait.hpp"

#include "http/errors.hpp"

#include <sys/select.h>

namespace dorvs {

std::vector<curl_waitfd> socketsAwaitedBy(CURLM* multi) {
  fd_set reading;
  fd_set writing;
  fd_set failing;
  FD_ZERO(&reading);
  FD_ZERO(&writing);
  FD_ZERO(&failing);
  int highest = -1;
  const auto code = curl_multi_fdset(multi, &reading, &writing, &failing, &highest);
  if (code != CURLM_OK) {
    throw TransportError(curl_multi_strerror(code), std::nullopt);
  }
  std::vector<curl_waitfd> awaited;
  // highest stays -1 when libcurl has no socket to tell, so the loop is skipped and the list is
  // empty.
  for (int fd = 0; fd <= highest && fd < FD_SETSIZE; ++fd) {
    short events = 0;
    if (FD_ISSET(fd, &reading)) {
      events |= CURL_WAIT_POLLIN;
    }
    if (FD_ISSET(fd, &writing)) {
      events |= CURL_WAIT_POLLOUT;
    }
    if (FD_ISSET(fd, &failing)) {
      events |= CURL_WAIT_POLLPRI;
    }
    if (events != 0) {
      awaited.push_back({fd, events, 0});
    }
  }
  return awaited;
}

bool fitsDescriptorSet(curl_socket_t socket) {
  return socket < FD_SETSIZE;
}

std::optional<std::chrono::milliseconds> timeoutOf(CURLM* multi) {
  long milliseconds = -1;
  const auto code = curl_multi_timeout(multi, &milliseconds);
  if (code != CURLM_OK) {
    throw TransportError(curl_multi_strerror(code), std::nullopt);
  }
  // A negative time means no timer is running; 0 is passed on, since it asks for the handle to be
  // performed at once.
  if (milliseconds < 0) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(milliseconds);
}

} // namespace dorvs
