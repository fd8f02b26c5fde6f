// The core's I/O members as Asio types: the context, the memory monitor's
// timer and the parent's socket. Only the files where I/O runs include this
// (the lifecycle, the channel, the memory monitor); core/dvrcore.h names the
// three types without Asio, so that everything else compiles without it.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace hv::core {

class MemTimer final : public boost::asio::steady_timer {
public:
  using boost::asio::steady_timer::basic_waitable_timer;
};

class IpcSocket final : public boost::asio::generic::stream_protocol::socket {
public:
  using boost::asio::generic::stream_protocol::socket::basic_stream_socket;
};

}  // namespace hv::core
