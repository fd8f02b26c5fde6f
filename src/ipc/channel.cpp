// The channel to the parent daemon. ipcRequest runs on any thread and only
// hands a copy over; everything else runs on the I/O thread, which alone
// touches ipcSocket, ipcReadBuffer and ipcWriteQueue.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <hvcore/ipc.h>

#include "core/core_parts.h"
#include "core/counters.h"
#include "core/dvrcore.h"
#include "core/io_members.h"
#include "ipc/reassembly.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"

using namespace hv::core;

static_assert(sizeof(DvrCore::IpcReadBuffer::bytes) == kIpcMaxPacket, "the buffer holds the longest packet");

namespace {

constexpr std::size_t kIpcGather = 64;  // requests written by one system call at most

// A result goes to the first listed plugin with the plugin id in its replyTag.
// pluginFor copies the plugin out under the list's lock; the call is made
// without it, so that unloading (which takes the lock exclusively) never waits
// behind a plugin's answer handler, and Plugin::OnIpcResult refuses a plugin
// that is being unloaded.
void routeResult(const DvrCore& core, std::string_view packet) {
  const std::shared_ptr<Plugin> plugin = pluginFor(core, ipcPluginIdOf(hv::ipc::headerOf(packet.data()).replyTag));
  if (!plugin) return;  // nobody asked: dropped without a word
  plugin->OnIpcResult(packet);
  bump(ipcResultCount);
  bump(ipcResultBytes, static_cast<uint32_t>(packet.size()));
}

void actOn(DvrCore& core, std::string_view packet) {
  switch (hv::ipc::headerOf(packet.data()).packetKind) {
    case kIpcKindIdentity: core.applyIdentity(packet.substr(kIpcHeaderSize)); break;
    case kIpcKindStop: core.Stop(); break;  // packets behind it are still handled
    default: routeResult(core, packet); break;
  }
}

}  // namespace

int DvrCore::ipcRequest(const EventParms& e) {
  if (!parts->pipe.isOpen()) return kIpcNoPipe;
  if (e.length != 0) {
    IpcBuffer entry{std::unique_ptr<char[]>(new char[e.length]), e.length};
    std::memcpy(entry.bytes.get(), e.data, e.length);
    boost::asio::post(*ioContext, [this, entry = std::move(entry)]() mutable {
      ipcWriteQueue.push_back(std::move(entry));
      if (ipcWriteQueue.size() == 1) ipcSend();  // the writer was idle
    });
  }
  // A request of 0 bytes is accepted like any other; there is nothing to write.
  bump(ipcRequestCount);
  return kIpcSent;
}

void DvrCore::ipcSend() {
  if (ipcWriteQueue.empty() || !ipcSocket->is_open()) return;  // after a disconnect entries wait for ~DvrCore
  // The entries at the front go out in one gathered write: the stream is the
  // same as writing them one by one, each whole and in order, with far fewer
  // system calls when plugins send many small requests.
  std::array<boost::asio::const_buffer, kIpcGather> gather;
  const std::size_t count = std::min(ipcWriteQueue.size(), gather.size());
  for (std::size_t i = 0; i < count; ++i) {
    gather[i] = boost::asio::buffer(ipcWriteQueue[i].bytes.get(), ipcWriteQueue[i].length);
  }
  // Asio sends with MSG_NOSIGNAL on Linux: a parent that has gone makes the
  // write fail with EPIPE instead of killing the core with SIGPIPE.
  boost::asio::async_write(*ipcSocket, gather, [this, count](const boost::system::error_code& error, std::size_t sent) {
    // Released when written; on an error, the request that failed is
    // released too (not retried) and the ones behind it are written next.
    std::size_t done = 0;
    while (done < count && sent >= ipcWriteQueue.front().length) {
      sent -= ipcWriteQueue.front().length;
      ipcWriteQueue.pop_front();
      ++done;
    }
    if (error && done < count) ipcWriteQueue.pop_front();
    ipcSend();
  });
}

void DvrCore::ipcPostRead() {
  IpcReadBuffer& rb = ipcReadBuffer;
  ipcSocket->async_receive(boost::asio::buffer(rb.bytes.data() + rb.fill, rb.bytes.size() - rb.fill),
                          [this](const boost::system::error_code& error, std::size_t bytes) {
                            ipcReadComplete(error, bytes);
                          });
}

void DvrCore::ipcReadComplete(const boost::system::error_code& error, std::size_t bytes) {
  if (error || bytes == 0) {
    // Also the first read of a core started without a pipe (bad descriptor).
    // Nothing may keep the socket open and the core running: not even a
    // failure to log.
    logSevNothrow<Critical>("halvod ipc pipe disconnected");
    parts->pipe.closed();
    boost::system::error_code ignored;
    ipcSocket->close(ignored);
    Stop();
    return;
  }
  hv::ipc::takePackets(
      ipcReadBuffer.bytes.data(), ipcReadBuffer.fill, bytes, [this](std::string_view packet) { actOn(*this, packet); },
      [] { logSev<Warning>("bad ipc packet length"); });
  ipcPostRead();
}
