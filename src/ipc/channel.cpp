// The channel to the parent daemon. ipcRequest runs on any thread and only
// hands a copy over; everything else runs on the I/O thread, which alone
// touches ipcSocket, ipcReadBuffer and ipcWriteQueue.
#include <cstring>
#include <memory>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <hvcore/ipc.h>

#include "core/counters.h"
#include "core/dvrcore.h"
#include "ipc/reassembly.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"

using namespace hv::core;

static_assert(sizeof(DvrCore::IpcReadBuffer::bytes) == kIpcMaxPacket, "the buffer holds the longest packet");

namespace {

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
  if (!ipcOpen.load()) return 1;
  if (e.length != 0) {
    IpcBuffer entry{std::unique_ptr<char[]>(new char[e.length]), e.length};
    std::memcpy(entry.bytes.get(), e.data, e.length);
    boost::asio::post(ioContext, [this, entry = std::move(entry)]() mutable {
      ipcWriteQueue.push_back(std::move(entry));
      if (ipcWriteQueue.size() == 1) ipcSend();  // the writer was idle
    });
  }
  // A request of 0 bytes is accepted like any other; there is nothing to write.
  bump(ipcRequestCount);
  return 0;
}

void DvrCore::ipcSend() {
  if (ipcWriteQueue.empty() || !ipcSocket.is_open()) return;  // after a disconnect entries wait for ~DvrCore
  const IpcBuffer& front = ipcWriteQueue.front();
  // Asio sends with MSG_NOSIGNAL on Linux: a parent that has gone makes the
  // write fail with EPIPE instead of killing the core with SIGPIPE.
  boost::asio::async_write(ipcSocket, boost::asio::buffer(front.bytes.get(), front.length),
                           [this](const boost::system::error_code&, std::size_t) {
                             // Written or failed alike: a failed request is not retried.
                             ipcWriteQueue.pop_front();
                             ipcSend();
                           });
}

void DvrCore::ipcPostRead() {
  IpcReadBuffer& rb = ipcReadBuffer;
  ipcSocket.async_receive(boost::asio::buffer(rb.bytes.data() + rb.fill, rb.bytes.size() - rb.fill),
                          [this](const boost::system::error_code& error, std::size_t bytes) {
                            ipcReadComplete(error, bytes);
                          });
}

void DvrCore::ipcReadComplete(const boost::system::error_code& error, std::size_t bytes) {
  if (error || bytes == 0) {
    // Also the first read of a core started without a pipe (bad descriptor).
    logSev<Critical>("halvod ipc pipe disconnected");
    ipcOpen.store(false);
    boost::system::error_code ignored;
    ipcSocket.close(ignored);
    Stop();
    return;
  }
  hv::ipc::takePackets(
      ipcReadBuffer.bytes.data(), ipcReadBuffer.fill, bytes, [this](std::string_view packet) { actOn(*this, packet); },
      [] { logSev<Warning>("bad ipc packet length"); });
  ipcPostRead();
}
