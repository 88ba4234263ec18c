// The address a listening socket binds to, worked out alike on both platforms.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <optional>
#include <string>

namespace engine {

struct SocketAddress {
  sockaddr_storage storage{};
  int length = 0;  // of the sockaddr_in or sockaddr_in6 in storage

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// host ("localhost", or a numeric IPv4 or IPv6 address) and port as a socket address; nothing
// when host is neither. Names are not looked up: a listener binds where it is told.
inline std::optional<SocketAddress> numericAddress(const std::string& host, std::uint16_t port) {
  SocketAddress out;
  std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace engine
