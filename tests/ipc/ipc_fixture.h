// Shared by the channel tests: the parent's packets, the parent's end of the
// socket pair, and the level of a console line.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <hvcore/ipc.h>

namespace ipctest {

// A header announcing `length` bytes, whatever follows it.
inline std::string header(uint32_t length, uint32_t kind, uint32_t replyTag, uint32_t userWord = 0x5eed) {
  const hv::core::IpcHeader h{length, replyTag, kind, userWord};
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}
// A packet as the parent sends it.
inline std::string packet(uint32_t kind, uint32_t replyTag, std::string_view body, uint32_t userWord = 0x5eed) {
  std::string s = header(static_cast<uint32_t>(hv::core::kIpcHeaderSize + body.size()), kind, replyTag, userWord);
  s.append(body);
  return s;
}
// A result for this plugin id; the bits of replyTag outside 20-27 are set too,
// since the core must not read them.
inline std::string result(unsigned pluginId, std::string_view body, uint32_t kind = 1) {
  return packet(kind, hv::core::ipcReplyTag(pluginId) | 0xF00FFFFFu, body);
}
inline std::string identity(std::string_view body) { return packet(hv::core::kIpcKindIdentity, 0, body); }
inline std::string stopPacket(std::string_view body = {}) { return packet(hv::core::kIpcKindStop, 0, body); }
// Body bytes that tell their position, so that a shifted or torn copy shows.
inline std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
  return s;
}

inline void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads exactly n bytes from fd; fewer when nothing arrives for `quiet`.
inline std::string readBytes(int fd, std::size_t n, std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
  std::string s;
  char buf[65536];
  while (s.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
    if (got <= 0) break;
    s.append(buf, static_cast<std::size_t>(got));
  }
  return s;
}

// Whether fd has bytes waiting, after giving them `wait` to arrive.
inline bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Console lines are "<level colour><time><tag colour> <tag><reset> <text>".
inline const std::string kCriticalColour = "\x1b[38;5;37m\x1b[38;5;1m";
inline const std::string kWarningColour = "\x1b[38;5;227m";

// Every console line ending in " core <text>", with its level colour.
inline std::vector<std::string> coreLines(const std::string& console, std::string_view text) {
  std::vector<std::string> lines;
  const std::string tail = std::string(" core\x1b[0m ") + std::string(text);
  std::size_t start = 0;
  while (start < console.size()) {
    std::size_t end = console.find('\n', start);
    if (end == std::string::npos) end = console.size();
    const std::string line = console.substr(start, end - start);
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace ipctest
