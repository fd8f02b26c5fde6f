// A raw TCP client on the loopback interface for tests of network services:
// it sends exactly the bytes given and reads with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace hv::test {

// A raw client: what it sends is exactly the bytes given.
class Client {
public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    // MSG_NOSIGNAL: a server that already closed must not kill the test.
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // Everything until the server closes; `closed` says whether it did within the bound.
  std::string readToEnd(std::chrono::milliseconds bound, bool* closed = nullptr) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + bound;
    bool end = false;
    while (!end && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) end = true;
      else got.append(buf, static_cast<std::size_t>(n));
    }
    if (closed != nullptr) *closed = end;
    return got;
  }
  // One answer of a kept connection: the head and Content-Length bytes.
  std::string readAnswer(std::chrono::milliseconds bound) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      const auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= head + 4 + length) return got;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

private:
  int fd_ = -1;
  bool connected_ = false;
};

// The body of a GET of `target` on a connection of its own, with the header
// lines `head` ("Name: value\r\n" each); empty when the answer is not 200
// within the bound.
inline std::string httpGet(unsigned short port, const std::string& target,
                           std::chrono::milliseconds bound = std::chrono::milliseconds(5000),
                           const std::string& head = {}) {
  Client c(port);
  if (!c.connected()) return {};
  c.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + head + "\r\n");
  const std::string answer = c.readToEnd(bound);
  const auto body = answer.find("\r\n\r\n");
  if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0 || body == std::string::npos) return {};
  return answer.substr(body + 4);
}

// A TCP port nobody listens on now, on any address (the system's pick, given
// back at once); 0 when none could be had.
inline unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t length = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

}  // namespace hv::test
