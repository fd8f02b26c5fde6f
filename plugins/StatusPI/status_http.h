// StatusPI's HTTP side: the request path (which answer a request gets) and a
// small server on a thread of its own that serves fixed routes only. Nothing is
// read from the file system; every answer is built in memory by the plugin.
//
// Threads: everything here runs on the server's one thread, the content
// callbacks included. Only start() and stop() are called from elsewhere.
//
// Limits, so that a client on the network cannot hold the box: a request head
// of at most kHeadBytes and no body; Limits::requestTime to deliver a whole
// request (after connecting or after the previous answer: an idle connection
// is closed then); Limits::writeTime to take an answer; at most
// Limits::connections at once (a connection beyond them is closed at once).
//
// A failed accept (out of descriptors: the waiting connection stays queued and
// the next accept fails at once) is retried after kAcceptRetryFirst, doubling
// up to kAcceptRetryLast, until one succeeds; Content::warn hears of the first
// failure of each such episode only. Re-arming at once would spin a CPU exactly
// when the process is already short of resources.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace status {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr std::size_t kHeadBytes = 8192;
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{100};
inline constexpr std::chrono::milliseconds kAcceptRetryLast{1000};

struct Limits {
  std::chrono::milliseconds requestTime{5000};
  std::chrono::milliseconds writeTime{10000};
  unsigned connections = 16;
};

// The answers the server knows (everything else is a fixed error), and where
// it reports trouble.
struct Content {
  std::function<std::string()> page;                       // GET /
  std::function<std::string(std::string_view query)> feed;  // GET /feed?...
  std::function<std::string()> metrics;                    // GET /metrics; none: 404
  // A line for the log: accepting failed (once per episode). May be empty.
  std::function<void(const std::string& line)> warn;
};

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// The answer to one request: the page, the feed, the metrics, or 404 for any other path,
// 405 for any method but GET on a known path.
inline Response answer(const Request& request, const Content& content) {
  const std::string_view target(request.target().data(), request.target().size());
  const auto mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

  Response r;
  r.version(request.version());
  r.keep_alive(request.keep_alive());
  r.set(http::field::server, "StatusPI");
  r.set(http::field::cache_control, "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  const bool page = path == "/" || path == "/index.html";
  const bool feed = path == "/feed";
  const bool metrics = path == "/metrics" && content.metrics;
  if (!page && !feed && !metrics) {
    r.result(http::status::not_found);
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = "not found\n";
  } else if (request.method() != http::verb::get) {
    r.result(http::status::method_not_allowed);
    r.set(http::field::allow, "GET");
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = "only GET\n";
  } else if (page) {
    r.result(http::status::ok);
    r.set(http::field::content_type, "text/html; charset=utf-8");
    // Everything the page needs is inline; it talks to this server alone.
    r.set("Content-Security-Policy",
          "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:");
    r.body() = content.page();
  } else if (metrics) {
    r.result(http::status::ok);
    r.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");  // Prometheus' text format
    r.body() = content.metrics();
  } else {
    r.result(http::status::ok);
    r.set(http::field::content_type, "application/json");
    r.body() = content.feed(query);
  }
  r.prepare_payload();
  return r;
}

// The answer to a request the parser refused; the connection is closed after it.
inline Response refusal(const beast::error_code& error, unsigned version) {
  Response r;
  r.version(version == 10 ? 10 : 11);
  r.keep_alive(false);
  r.set(http::field::server, "StatusPI");
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  if (error == http::error::header_limit) {
    r.result(http::status::request_header_fields_too_large);
  } else if (error == http::error::body_limit) {
    r.result(http::status::payload_too_large);
  } else {
    r.result(http::status::bad_request);
  }
  r.body() = std::string(r.reason()) + "\n";
  r.prepare_payload();
  return r;
}

// A parser with this server's limits: a bounded head and no body.
inline void limit(http::request_parser<http::empty_body>& parser) {
  parser.header_limit(kHeadBytes);
  parser.body_limit(0);
}

// ---- the server -------------------------------------------------------------
class Server {
public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { stop(); }

  // Listens on address:port (port 0: any free port) and starts the thread;
  // `tick` runs on it every `period`. The error text, or empty on success.
  std::string start(const std::string& address, unsigned short port, Content content,
                    std::chrono::milliseconds period, std::function<void()> tick, Limits limits = {}) {
    try {
      beast::error_code ec;
      const auto ip = asio::ip::make_address(address, ec);
      if (ec) return "bad address \"" + address + "\"";
      const asio::ip::tcp::endpoint endpoint(ip, port);
      acceptor_.open(endpoint.protocol());
      acceptor_.set_option(asio::socket_base::reuse_address(true));
      acceptor_.bind(endpoint);
      acceptor_.listen(asio::socket_base::max_listen_connections);
      port_ = acceptor_.local_endpoint().port();
    } catch (const std::exception& ex) {
      acceptor_.close();
      return ex.what();
    }
    content_ = std::move(content);
    tick_ = std::move(tick);
    limits_ = limits;
    period_ = period;
    accept();
    schedule();
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  // Closes every connection and joins the thread; safe to repeat.
  void stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return port_; }
  // Connections open now; server thread.
  unsigned connections() const { return connections_; }

  // For tests: accepts that failed since start; any thread.
  unsigned acceptFailures() const { return acceptFailures_.load(std::memory_order_relaxed); }

private:
  class Session;

  void accept();
  void retryAccept(const beast::error_code& ec);

  void schedule() {
    timer_.expires_after(period_);
    timer_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      tick_();
      schedule();
    });
  }

  // Before io_: sessions still queued when io_ is destroyed count themselves out.
  unsigned connections_ = 0;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::steady_timer timer_{io_};
  asio::steady_timer acceptRetry_{io_};
  std::chrono::milliseconds acceptDelay_{0};  // 0: the last accept succeeded; server thread
  std::atomic<unsigned> acceptFailures_{0};
  Content content_;
  Limits limits_;
  std::function<void()> tick_;
  std::chrono::milliseconds period_{1000};
  std::thread thread_;
  unsigned short port_ = 0;
};

// One connection: reads a request within the request time, answers it, and reads
// the next while the client keeps the connection.
class Server::Session : public std::enable_shared_from_this<Session> {
public:
  Session(Server& server, asio::ip::tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    ++server_.connections_;
  }
  ~Session() { --server_.connections_; }

  void read() {
    parser_.emplace();
    limit(*parser_);
    stream_.expires_after(server_.limits_.requestTime);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

private:
  void onRead(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      return close();
    }
    if (ec) return write(refusal(ec, parser_->get().version()));
    write(answer(parser_->get(), server_.content_));
  }

  void write(Response response) {
    response_ = std::move(response);
    stream_.expires_after(server_.limits_.writeTime);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->response_.keep_alive()) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  Server& server_;
  beast::tcp_stream stream_;
  // Sized to the head limit: the parser refuses a longer head before the
  // buffer would grow past it.
  beast::flat_buffer buffer_{kHeadBytes + 1024};
  std::optional<http::request_parser<http::empty_body>> parser_;
  Response response_;
};

inline void Server::accept() {
  acceptor_.async_accept([this](const beast::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    // An accept error (out of descriptors) is not the listener's end, but
    // the connection that caused it is still queued: wait before the next try.
    if (ec) return retryAccept(ec);
    acceptDelay_ = std::chrono::milliseconds(0);
    if (connections_ >= limits_.connections) {
      beast::error_code ignored;
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    } else {
      std::make_shared<Session>(*this, std::move(socket))->read();
    }
    accept();
  });
}

inline void Server::retryAccept(const beast::error_code& ec) {
  acceptFailures_.fetch_add(1, std::memory_order_relaxed);
  if (acceptDelay_.count() == 0) {
    acceptDelay_ = kAcceptRetryFirst;
    if (content_.warn) {
      content_.warn("cannot accept connections: " + ec.message() + "; trying again after " +
                    std::to_string(kAcceptRetryFirst.count()) + " ms, slowing to every " +
                    std::to_string(kAcceptRetryLast.count()) + " ms");
    }
  } else {
    acceptDelay_ = std::min(acceptDelay_ * 2, kAcceptRetryLast);
  }
  acceptRetry_.expires_after(acceptDelay_);
  acceptRetry_.async_wait([this](const beast::error_code& waited) {
    if (!waited) accept();
  });
}

}  // namespace status
