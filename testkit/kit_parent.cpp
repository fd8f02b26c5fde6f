// The test kit as the core's parent: the far end of the pipe, where the
// plugin's requests arrive and the test's answers leave. The test thread.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <hvcore/testkit.h>

#include "testkit/kit_impl.h"

using namespace hv::core;

namespace hv::testkit {

namespace {

// One whole request at the front of `buffer`, framed as the parent simulator
// frames them: by the packetLength of a leading IpcHeader. As with the packets
// the core reads, a length outside kIpcHeaderSize..kIpcMaxPacket frames
// nothing: the rest of the buffer is one request. Waiting for an announced
// 4 GiB would hold back every later request until the test's deadline.
std::optional<Request> takeRequest(std::string& buffer) {
  if (buffer.size() < kIpcHeaderSize) return std::nullopt;
  Request r;
  std::memcpy(&r.header, buffer.data(), kIpcHeaderSize);
  std::size_t length = r.header.packetLength;
  if (length < kIpcHeaderSize || length > kIpcMaxPacket) length = buffer.size();
  if (buffer.size() < length) return std::nullopt;
  r.bytes = buffer.substr(0, length);
  buffer.erase(0, length);
  return r;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<Request> Kit::nextRequest() { return nextRequest(impl_->options.timeout); }

std::optional<Request> Kit::nextRequest(Millis timeout) {
  Impl& k = *impl_;
  if (k.parentFd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto r = takeRequest(k.parentBuffer)) return r;
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{k.parentFd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(k.parentFd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the core has closed its end
    k.parentBuffer.append(buf, static_cast<std::size_t>(n));
  }
}

bool Kit::answer(const Request& request, std::string_view body) {
  return parentSend(request.header.packetKind, request.header.replyTag, request.header.userWord, body);
}

bool Kit::parentSend(uint32_t packetKind, uint32_t replyTag, uint32_t userWord, std::string_view body) {
  Impl& k = *impl_;
  if (k.parentFd < 0 || body.size() > kIpcMaxPacket - kIpcHeaderSize) return false;
  const IpcHeader header{static_cast<uint32_t>(kIpcHeaderSize + body.size()), replyTag, packetKind, userWord};
  std::string packet(reinterpret_cast<const char*>(&header), kIpcHeaderSize);
  packet.append(body);
  return writeAll(k.parentFd, packet);
}

}  // namespace hv::testkit
