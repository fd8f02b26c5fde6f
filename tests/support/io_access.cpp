/*
 * Hands the tests the core's Asio members. Each function posts work to the core's I/O context,
 * runs it on the calling thread, reads the pipe and timer state, or drives the memory monitor's
 * timer and completion handler directly.
 */
#include "support/io_access.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "core/dvrcore.h"
#include "core/io_members.h"

namespace hv::test {

void onIoThread(DvrCore& core, std::function<void()> step) { boost::asio::post(*core.ioContext, std::move(step)); }

void runIo(DvrCore& core) { core.ioContext->run(); }
void stopIo(DvrCore& core) { core.ioContext->stop(); }
std::size_t runOneIo(DvrCore& core, std::chrono::milliseconds limit) {
  // A context that was stopped, or ran out of work, returns at once from run_one_for until it is
  // restarted.
  core.ioContext->restart();
  return core.ioContext->run_one_for(limit);
}
void pollIo(DvrCore& core) { core.ioContext->poll(); }

IoState ioState(const DvrCore& core) {
  return {core.ipcSocket->is_open(), core.ipcReadBuffer.fill, core.memTimer->expiry(), core.lowMemorySince};
}

std::size_t cancelMemoryMonitor(DvrCore& core) { return core.memTimer->cancel(); }

void armMemoryMonitor(DvrCore& core) {
  // The wait is posted so that it starts on whichever thread runs the context.
  boost::asio::post(*core.ioContext, [&core] {
    core.memTimer->async_wait([&core](const boost::system::error_code& ec) { core.memCheck(ec); });
  });
}

void completeMemoryCheck(DvrCore& core, bool cancelled) {
  // operation_aborted is the code Asio passes to a cancelled wait; a default error_code means the
  // wait expired.
  core.memCheck(cancelled ? boost::system::error_code(boost::asio::error::operation_aborted) : boost::system::error_code());
}

}  // namespace hv::test
