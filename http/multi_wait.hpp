#pragma once

#include <chrono>
#include <curl/curl.h>
#include <optional>
#include <vector>

namespace dorvs {

// Returns the sockets a multi handle waits on, with the events it waits for, to be waited on
// by another multi handle's poll. A socket past FD_SETSIZE is left out (libcurl's fd_set cannot
// hold it): the caller bounds its wait with a short timeout when one might be missing.
std::vector<curl_waitfd> socketsAwaitedBy(CURLM* multi);

// Returns whether a socket can be told by curl_multi_fdset, which leaves out those past
// FD_SETSIZE.
bool fitsDescriptorSet(curl_socket_t socket);

// Returns how long the multi handle may wait before it must be performed again; absent when
// it has no timer running.
std::optional<std::chrono::milliseconds> timeoutOf(CURLM* multi);

} // namespace dorvs
