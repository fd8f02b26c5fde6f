// StatusPI's HTTP side: the request path (which answer a request gets) and a
// small server on a thread of its own that serves fixed routes only. Nothing is
// read from the file system; every answer is built in memory by the plugin.
// One request makes the box do work, the clip button's POST; see "what may
// ask for work" for how a page elsewhere is kept from sending it.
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
//
// With a token (Access), nothing is answered to a request that does not
// carry it; see "who may ask" below.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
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

// What a request for work got: its status (202 asked, 404 no such camera,
// 503 not taken now) and a line for the person who asked.
struct Asked {
  http::status status = http::status::accepted;
  std::string text;
};

// The answers the server knows (everything else is a fixed error), and where
// it reports trouble.
struct Content {
  std::function<std::string()> page;                       // GET /
  std::function<std::string(std::string_view query)> feed;  // GET /feed?...
  std::function<std::string()> metrics;                    // GET /metrics; none: 404
  // GET /still?camera=00350000: the camera's last still (a JPEG); none: 404.
  std::function<std::optional<std::string>(uint32_t camera)> still;
  // POST /clip?camera=00350000: asks for a clip of the camera's last seconds.
  std::function<Asked(uint32_t camera)> clip;
  // A line for the log: accepting failed (once per episode). May be empty.
  std::function<void(const std::string& line)> warn;
};

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// ---- what may ask for work ----------------------------------------------------
// A page elsewhere that the operator's browser opens can send requests here
// too (a form's POST needs no permission). So the clip button's POST must
// carry kWorkHeader, which a browser sends to another origin only after a
// preflight this server never answers; an Origin or Sec-Fetch-Site the browser
// adds must name this page's own origin; and where no token guards the page,
// Host must name loopback, so that someone's name resolving to 127.0.0.1
// (DNS rebinding) is not taken for this origin. With a token, its cookie
// (SameSite=Strict, per host) is what a foreign page cannot send.
inline constexpr std::string_view kWorkHeader = "X-StatusPI";
inline constexpr std::string_view kWorkHeaderValue = "clip";

// The host part of a Host header: "[::1]:8480" -> "::1", "box:8480" -> "box".
inline std::string_view hostName(std::string_view host) {
  if (host.empty() || host[0] != '[') return host.substr(0, host.find(':'));
  const auto close = host.find(']');
  return close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
}

inline bool loopbackName(std::string_view name) {
  if (beast::iequals(beast::string_view(name.data(), name.size()), "localhost")) return true;
  beast::error_code ec;
  const auto ip = asio::ip::make_address(std::string(name), ec);
  return !ec && (ip.is_loopback() ||
                 (ip.is_v6() && ip.to_v6().is_v4_mapped() &&
                  asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback()));
}

// Why a request for work is refused; empty when it may ask. `open`: no token guards the page.
inline std::string workRefusal(const Request& request, bool open) {
  const auto field = [&](std::string_view name) {
    const auto v = request[beast::string_view(name.data(), name.size())];
    return std::string_view(v.data(), v.size());
  };
  const std::string_view host = field("Host");
  if (field(kWorkHeader) != kWorkHeaderValue)
    return "refused: a request for work must carry \"" + std::string(kWorkHeader) + ": " +
           std::string(kWorkHeaderValue) + "\"";
  if (const auto origin = request.find(http::field::origin); origin != request.end()) {
    const std::string expected = "http://" + std::string(host);
    if (host.empty() || !beast::iequals(origin->value(), beast::string_view(expected.data(), expected.size())))
      return "refused: a request for work must come from this page's own origin";
  }
  if (const std::string_view site = field("Sec-Fetch-Site"); !site.empty() && site != "same-origin")
    return "refused: a request for work must come from this page's own origin";
  if (open && !loopbackName(hostName(host)))
    return "refused: without a Token, a request for work must name a loopback host";
  return {};
}

// The camera of "camera=XXXXXXXX" (eight hex digits) in a query.
inline std::optional<uint32_t> cameraOf(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.substr(0, 7) != "camera=" || part.size() != 15) continue;
    uint32_t v = 0;
    const char* end = part.data() + part.size();
    const auto [stop, error] = std::from_chars(part.data() + 7, end, v, 16);
    if (error != std::errc() || stop != end) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// The answer to one request: the page, the feed, the metrics, a still, a clip
// asked, or 404 for any other path, 405 for a method the path does not take.
// `open`: no token guards the page (what a request for work must then show).
inline Response answer(const Request& request, const Content& content, bool open = true) {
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
  const bool still = path == "/still" && content.still;
  const bool clip = path == "/clip" && content.clip;
  const http::verb method = clip ? http::verb::post : http::verb::get;
  const auto text = [&r](http::status status, std::string body) {
    r.result(status);
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::move(body) + "\n";
  };
  if (!page && !feed && !metrics && !still && !clip) {
    text(http::status::not_found, "not found");
  } else if (request.method() != method) {
    r.set(http::field::allow, clip ? "POST" : "GET");
    text(http::status::method_not_allowed, clip ? "only POST" : "only GET");
  } else if (still || clip) {
    const auto camera = cameraOf(query);
    const std::string refusal = clip ? workRefusal(request, open) : std::string();
    if (!camera) {
      text(http::status::bad_request, "name the camera: camera=<deviceId, eight hex digits>");
    } else if (!refusal.empty()) {
      text(http::status::forbidden, refusal);
    } else if (clip) {
      Asked asked = content.clip(*camera);
      text(asked.status, std::move(asked.text));
    } else if (std::optional<std::string> jpeg = content.still(*camera)) {
      r.result(http::status::ok);
      r.set(http::field::content_type, "image/jpeg");
      r.body() = std::move(*jpeg);
    } else {
      text(http::status::not_found, "no still picture of that camera");
    }
  } else if (page) {
    r.result(http::status::ok);
    r.set(http::field::content_type, "text/html; charset=utf-8");
    // Everything the page needs is inline or from this server; it talks to this server alone.
    r.set("Content-Security-Policy",
          "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
          "img-src 'self' data:");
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

// ---- who may ask ------------------------------------------------------------
// With a token set, every request must carry it, whatever its path, before
// any routing (so that a stranger learns nothing, not even which paths exist):
// as "Authorization: Bearer <token>" (scripts, a Prometheus server), or as
// the cookie kCookie (browsers). A first visit to any address with
// "?token=<token>" (percent-encoded, as a browser sends it) is answered with a
// redirect to the same address without the token, setting that cookie: the
// token leaves the address bar and the browser's history at once. A request
// without the right credential gets 401 and no body. The credential is
// compared without an early exit and never logged.

inline constexpr std::string_view kCookie = "hvstatus";
// Refused requests are counted; a line reports them at most this often.
inline constexpr std::chrono::minutes kRefusalReportEvery{1};

struct Access {
  std::string token;  // empty: every request is answered
  // The time the refusals' report goes by; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// True when `address` is one other machines may reach: it parses and is
// neither in 127.0.0.0/8 nor ::1 (nor 127.x written as an IPv4-mapped IPv6
// address). 0.0.0.0 and :: are every interface, so not loopback. An address
// that does not parse is left to the server to refuse.
inline bool reachableFromNetwork(const std::string& address) {
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return !asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return !ip.is_loopback();
}

// `offered` == `expected` in a time that depends on the expected length
// alone: every byte is looked at, and a shorter or longer offer is read
// around instead of stopping where it ends.
inline bool sameSecret(std::string_view offered, std::string_view expected) {
  volatile unsigned char differs = offered.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char o = offered.empty() ? 0 : static_cast<unsigned char>(offered[i % offered.size()]);
    differs = differs | static_cast<unsigned char>(o ^ static_cast<unsigned char>(expected[i]));
  }
  return differs == 0 && !expected.empty();
}

// %XX sequences decoded (a malformed one is kept as it is). '+' stays '+':
// tokens are often base64.
inline std::string percentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The token as a cookie value: every byte but letters, digits and "-._~"
// as %XX (a cookie value may not hold spaces, quotes, commas or semicolons).
inline std::string cookieValue(std::string_view token) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : token) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (plain || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// A query split into its "token=" parameters (the last one's value, decoded)
// and the rest, in order.
struct QueryToken {
  bool present = false;
  std::string value;
  std::string rest;
};
inline QueryToken queryToken(std::string_view query) {
  QueryToken q;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.substr(0, 6) == "token=") {
      q.present = true;
      q.value = percentDecoded(part.substr(6));
    } else if (!part.empty()) {
      if (!q.rest.empty()) q.rest += '&';
      q.rest += part;
    }
  }
  return q;
}

// How a request proved it may ask.
enum class Admission { open, header, cookie, query, refused };

inline Admission admit(const Request& request, std::string_view token) {
  if (token.empty()) return Admission::open;
  // The scheme's name is case-insensitive (RFC 7235); one or more spaces follow it.
  const auto authorization = request[http::field::authorization];
  const std::string_view header(authorization.data(), authorization.size());
  if (header.size() > 7 && beast::iequals(beast::string_view(header.data(), 6), "Bearer") && header[6] == ' ') {
    const std::string_view offered = header.substr(std::min(header.find_first_not_of(' ', 6), header.size()));
    if (sameSecret(offered, token)) return Admission::header;
  }
  bool cookie = false;
  for (auto [at, end] = request.equal_range(http::field::cookie); at != end; ++at) {
    std::string_view pairs(at->value().data(), at->value().size());
    while (!pairs.empty()) {
      const auto semicolon = pairs.find(';');
      std::string_view pair = pairs.substr(0, semicolon);
      pairs = semicolon == std::string_view::npos ? std::string_view() : pairs.substr(semicolon + 1);
      pair.remove_prefix(std::min(pair.find_first_not_of(' '), pair.size()));
      if (pair.size() > kCookie.size() && pair.substr(0, kCookie.size()) == kCookie && pair[kCookie.size()] == '=')
        cookie = sameSecret(percentDecoded(pair.substr(kCookie.size() + 1)), token) || cookie;
    }
  }
  if (cookie) return Admission::cookie;
  const std::string_view target(request.target().data(), request.target().size());
  const auto mark = target.find('?');
  if (mark != std::string_view::npos) {
    const QueryToken q = queryToken(target.substr(mark + 1));
    if (q.present && sameSecret(q.value, token)) return Admission::query;
  }
  return Admission::refused;
}

// answer() behind the token check: 401 for a request without the right
// credential, a redirect that trades a token in the address for the cookie,
// else answer(). `refused`, when given, says whether it was refused.
inline Response serve(const Request& request, const Content& content, std::string_view token,
                      bool* refused = nullptr) {
  const Admission admission = admit(request, token);
  if (refused != nullptr) *refused = admission == Admission::refused;
  if (admission == Admission::open) return answer(request, content, true);

  const std::string_view target(request.target().data(), request.target().size());
  const auto mark = target.find('?');
  const QueryToken q = mark == std::string_view::npos ? QueryToken{} : queryToken(target.substr(mark + 1));
  if (admission != Admission::refused && !q.present) return answer(request, content, false);

  Response r;
  r.version(request.version());
  r.keep_alive(request.keep_alive());
  r.set(http::field::server, "StatusPI");
  r.set(http::field::cache_control, "no-store");
  if (admission == Admission::refused) {
    r.result(http::status::unauthorized);
    r.set(http::field::www_authenticate, "Bearer");
  } else {
    // Only a path of this server's own: never a redirect elsewhere.
    std::string location(target.substr(0, mark));
    if (location.empty() || location[0] != '/' || (location.size() > 1 && location[1] == '/')) location = "/";
    if (!q.rest.empty()) location += "?" + q.rest;
    r.result(http::status::see_other);
    r.set(http::field::location, location);
    r.set(http::field::set_cookie,
          std::string(kCookie) + "=" + cookieValue(token) + "; Path=/; HttpOnly; SameSite=Strict");
  }
  r.prepare_payload();
  return r;
}

// ---- the server -------------------------------------------------------------
class Server {
public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { stop(); }

  // Listens on address:port (port 0: any free port) and starts the thread;
  // `tick` runs on it every `period`; with a token in `access`, only requests
  // that carry it are answered. The error text, or empty on success.
  std::string start(const std::string& address, unsigned short port, Content content,
                    std::chrono::milliseconds period, std::function<void()> tick, Limits limits = {},
                    Access access = {}) {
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
    access_ = std::move(access);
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
  // For tests: requests refused for want of the token since start; any thread.
  unsigned refusals() const { return refusals_.load(std::memory_order_relaxed); }

private:
  class Session;

  void accept();
  void retryAccept(const beast::error_code& ec);
  void refused(std::string from);
  void reportRefusals();

  void schedule() {
    timer_.expires_after(period_);
    timer_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      reportRefusals();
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
  Access access_;
  // Refusals not reported yet, where the last came from, and when the last
  // report went out; server thread.
  unsigned unreported_ = 0;
  std::string lastRefusedFrom_;
  std::optional<std::chrono::steady_clock::time_point> reported_;
  std::atomic<unsigned> refusals_{0};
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
    bool refused = false;
    Response response = serve(parser_->get(), server_.content_, server_.access_.token, &refused);
    if (refused) {
      beast::error_code unknown;
      const auto peer = stream_.socket().remote_endpoint(unknown);
      server_.refused(unknown ? std::string("an unknown address") : peer.address().to_string());
    }
    write(std::move(response));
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

// A refusal counts at once; the line about it waits until a minute has passed
// since the last one, so that a client guessing tokens cannot flood the log.
inline void Server::refused(std::string from) {
  refusals_.fetch_add(1, std::memory_order_relaxed);
  ++unreported_;
  lastRefusedFrom_ = std::move(from);
  reportRefusals();
}

// Server thread, at each refusal and each tick: the refusals since the last
// line, once the minute since it is over. Never the credential offered.
inline void Server::reportRefusals() {
  if (unreported_ == 0) return;
  const auto now = access_.clock ? access_.clock() : std::chrono::steady_clock::now();
  if (reported_ && now - *reported_ < kRefusalReportEvery) return;
  reported_ = now;
  if (content_.warn) {
    content_.warn("refused " + std::to_string(unreported_) + (unreported_ == 1 ? " request" : " requests") +
                  " without the right token (the last from " + lastRefusedFrom_ +
                  "); such lines come at most once a minute");
  }
  unreported_ = 0;
}

}  // namespace status
