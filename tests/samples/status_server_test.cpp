// The status page's server and feed without a core: the request table over a
// real loopback socket (fixed routes, the metrics among them, refusals, slow
// senders, too many connections, a process out of descriptors), the token
// that guards a page served beyond loopback, and the feed's text escaping,
// plugin table and rates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "status_feed.h"
#include "status_http.h"
#include "support/loopback_client.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hv::test::Client;

namespace {

// A server with short limits and fixed content, on a free loopback port.
class StatusServer : public ::testing::Test {
protected:
  void SetUp() override {
    status::Content content;
    content.page = [] { return std::string("<!DOCTYPE html><canvas></canvas>"); };
    content.feed = [this](std::string_view query) {
      feedQueries.fetch_add(1);
      return "{\"query\":\"" + std::string(query) + "\"}";
    };
    content.warn = [this](const std::string& line) {
      std::lock_guard lock(warnMutex);
      warnings.push_back(line);
    };
    content.metrics = [] { return std::string("hvcore_queue_records 0\n"); };
    content.still = [](uint32_t camera) -> std::optional<std::string> {
      if (camera != kCamera) return std::nullopt;
      return std::string("\xff\xd8 a picture");
    };
    content.clip = [this](uint32_t camera) -> status::Asked {
      clipsAsked.fetch_add(1);
      if (camera != kCamera) return {status::http::status::not_found, "no such camera"};
      return {status::http::status::accepted, "asked"};
    };
    status::Limits limits;
    limits.requestTime = 300ms;
    limits.writeTime = 1000ms;
    limits.connections = 4;
    const std::string error =
        server.start("127.0.0.1", 0, content, 50ms, [this] { ticks.fetch_add(1); }, limits, access());
    ASSERT_EQ(error, "");
    ASSERT_NE(server.port(), 0);
  }
  virtual status::Access access() { return {}; }
  std::vector<std::string> warned() {
    std::lock_guard lock(warnMutex);
    return warnings;
  }
  // The status line of the answer to `request`, sent on a connection of its own.
  std::string statusOf(const std::string& request, std::string* whole = nullptr) {
    Client c(server.port());
    EXPECT_TRUE(c.connected());
    c.send(request);
    bool closed = false;
    const std::string answer = c.readToEnd(3s, &closed);
    EXPECT_TRUE(closed) << "connection left open after " << answer;
    if (whole != nullptr) *whole = answer;
    return answer.substr(0, answer.find("\r\n"));
  }

  static constexpr uint32_t kCamera = 0x00350000;
  std::atomic<int> feedQueries{0};
  std::atomic<int> clipsAsked{0};
  std::atomic<int> ticks{0};
  std::mutex warnMutex;
  std::vector<std::string> warnings;
  status::Server server;
};

TEST_F(StatusServer, AnswersFixedRoutesAndRefusesEverythingElse) {
  const std::string hugeHead = "GET / HTTP/1.1\r\nX-Filler: " + std::string(status::kHeadBytes + 100, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* shown;  // in the answer, or null
  } cases[] = {
      {"page", "GET / HTTP/1.1\r\nHost: box\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "<canvas>"},
      {"page by name", "GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "Content-Security-Policy"},
      {"feed", "GET /feed?after=12 HTTP/1.1\r\nHost: box\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "{\"query\":\"after=12\"}"},
      {"metrics", "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"},
      {"post metrics", "POST /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "Allow: GET"},
      {"other path", "GET /feeds HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
      {"a file", "GET /../StatusPI.xml HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
      {"absolute path", "GET /etc/passwd HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
      {"post", "POST /feed HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
      {"head", "HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", nullptr},
      {"delete elsewhere", "DELETE /x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), "HTTP/1.1 400 Bad Request",
       nullptr},
      {"no version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"huge head", hugeHead, "HTTP/1.1 431 Request Header Fields Too Large", nullptr},
      {"a body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413 Payload Too Large", nullptr},
      {"chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", nullptr},
  };
  for (const Case& c : cases) {
    std::string whole;
    EXPECT_EQ(statusOf(c.request, &whole), c.status) << c.name;
    if (c.shown != nullptr) {
      EXPECT_NE(whole.find(c.shown), std::string::npos) << c.name << ": " << whole;
    }
  }
  EXPECT_EQ(feedQueries.load(), 1) << "the feed was built for a refused request";
}

// The one request that makes the box work is taken from the page alone: a
// page elsewhere in the same browser cannot add the header without a
// preflight, and a name of its own resolving to loopback is not this origin.
TEST_F(StatusServer, ServesStillsAndTakesClipRequestsFromItsOwnPageOnly) {
  const std::string port = std::to_string(server.port());
  const std::string work = "X-StatusPI: clip\r\n";
  struct Case {
    const char* name;
    std::string request;  // method and target
    std::string head;     // header lines, Host among them
    const char* status;
    bool asks = false;    // reaches the clip callback
  } cases[] = {
      {"still", "GET /still?camera=00350000", "Host: localhost\r\n", "HTTP/1.1 200 OK"},
      {"still, upper-case hex after another parameter", "GET /still?t=5&camera=0035000A", "Host: localhost\r\n",
       "HTTP/1.1 404 Not Found"},
      {"still of another camera", "GET /still?camera=00350001", "Host: box\r\n", "HTTP/1.1 404 Not Found"},
      {"still, no camera", "GET /still", "Host: box\r\n", "HTTP/1.1 400 Bad Request"},
      {"still, short camera", "GET /still?camera=0035000", "Host: box\r\n", "HTTP/1.1 400 Bad Request"},
      {"still, not hex", "GET /still?camera=0035000g", "Host: box\r\n", "HTTP/1.1 400 Bad Request"},
      {"still posted", "POST /still?camera=00350000", "Host: box\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"clip by GET", "GET /clip?camera=00350000", "Host: localhost\r\n" + work, "HTTP/1.1 405 Method Not Allowed"},
      {"clip, the page's request", "POST /clip?camera=00350000",
       "Host: 127.0.0.1:" + port + "\r\n" + work + "Origin: http://127.0.0.1:" + port +
           "\r\nSec-Fetch-Site: same-origin\r\n",
       "HTTP/1.1 202 Accepted", true},
      {"clip from a script", "POST /clip?camera=00350000", "Host: localhost\r\n" + work, "HTTP/1.1 202 Accepted", true},
      {"clip over IPv6 loopback", "POST /clip?camera=00350000", "Host: [::1]:" + port + "\r\n" + work,
       "HTTP/1.1 202 Accepted", true},
      {"clip of another camera", "POST /clip?camera=00350001", "Host: localhost\r\n" + work, "HTTP/1.1 404 Not Found",
       true},
      {"clip, no camera", "POST /clip", "Host: localhost\r\n" + work, "HTTP/1.1 400 Bad Request"},
      {"a form's post", "POST /clip?camera=00350000",
       "Host: localhost\r\nOrigin: http://elsewhere\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"the header's other value", "POST /clip?camera=00350000", "Host: localhost\r\nX-StatusPI: yes\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"another origin", "POST /clip?camera=00350000",
       "Host: localhost:" + port + "\r\n" + work + "Origin: http://elsewhere\r\n", "HTTP/1.1 403 Forbidden"},
      {"an opaque origin", "POST /clip?camera=00350000", "Host: localhost\r\n" + work + "Origin: null\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"another site", "POST /clip?camera=00350000", "Host: localhost\r\n" + work + "Sec-Fetch-Site: cross-site\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"a rebound name", "POST /clip?camera=00350000",
       "Host: rebound.example:" + port + "\r\n" + work + "Origin: http://rebound.example:" + port + "\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"no host", "POST /clip?camera=00350000", work, "HTTP/1.1 403 Forbidden"},
  };
  int asked = 0;
  for (const Case& c : cases) {
    std::string whole;
    EXPECT_EQ(statusOf(c.request + " HTTP/1.1\r\nConnection: close\r\n" + c.head + "\r\n", &whole), c.status)
        << c.name << ": " << whole;
    asked += c.asks;
    if (std::string(c.status) == "HTTP/1.1 200 OK") {
      EXPECT_NE(whole.find("Content-Type: image/jpeg\r\n"), std::string::npos) << c.name;
      EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), "\xff\xd8 a picture") << c.name;
    }
    if (std::string(c.status).find("405") != std::string::npos) {
      EXPECT_NE(whole.find(c.request[0] == 'G' ? "Allow: POST" : "Allow: GET"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(clipsAsked.load(), asked);
}

TEST_F(StatusServer, ClosesSlowAndIdleConnections) {
  // A head that never ends: closed without an answer after the request time.
  Client slow(server.port());
  slow.send("GET / HTTP/1.1\r\nHost: ");
  // An answered request on a kept connection, then silence.
  Client idle(server.port());
  idle.send("GET /feed HTTP/1.1\r\nHost: box\r\n\r\n");
  const std::string first = idle.readAnswer(3s);
  EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK") << first;

  const auto start = Clock::now();
  bool slowClosed = false, idleClosed = false;
  EXPECT_EQ(slow.readToEnd(3s, &slowClosed), "");
  EXPECT_EQ(idle.readToEnd(3s, &idleClosed), "");
  EXPECT_TRUE(slowClosed);
  EXPECT_TRUE(idleClosed);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(StatusServer, RefusesConnectionsBeyondItsLimitAndGoesOn) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(server.port()));
    held.back()->send("GET /feed HTTP/1.1\r\n\r\n");
    EXPECT_EQ(held.back()->readAnswer(3s).substr(0, 15), "HTTP/1.1 200 OK") << i;
  }
  // Every connection is held open now: the next ones are closed at once.
  for (int i = 0; i < 3; ++i) {
    Client extra(server.port());
    extra.send("GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(extra.readToEnd(3s, &closed), "") << i;
    EXPECT_TRUE(closed) << i;
  }
  held.clear();
  // Once they are gone, the server answers again (it may take a moment to see them close).
  std::string answer;
  for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
    answer = statusOf("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    if (answer == "HTTP/1.1 200 OK") break;
  }
  EXPECT_EQ(answer, "HTTP/1.1 200 OK");
}

TEST_F(StatusServer, RunsItsTickBesideTheConnections) {
  Client held(server.port());
  held.send("GET / HTTP/1.1\r\n");  // a request in progress does not hold the tick up
  const auto until = Clock::now() + 5s;
  while (ticks.load() < 3 && Clock::now() < until) std::this_thread::yield();
  EXPECT_GE(ticks.load(), 3) << "the tick did not run every 50 ms";
}

// ---- the token ------------------------------------------------------------------

// A server that wants a token, with a clock the test moves: a token with a
// space and a semicolon, which a cookie value cannot hold as they are.
class GuardedStatusServer : public StatusServer {
protected:
  static constexpr const char* kToken = "Tok3n;with space";
  static constexpr const char* kEncoded = "Tok3n%3Bwith%20space";
  status::Access access() override {
    return {kToken, [this] { return Clock::time_point() + std::chrono::seconds(fakeSeconds.load()); }};
  }
  std::atomic<long long> fakeSeconds{1000};
};

// A header's value in an answer, or empty.
std::string headerOf(const std::string& answer, const std::string& name) {
  const auto head = answer.substr(0, answer.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + 4 + name.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

TEST_F(GuardedStatusServer, AnswersOnlyRequestsThatCarryTheToken) {
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string cookie = std::string("Cookie: hvstatus=") + kEncoded + "\r\n";
  struct Case {
    const char* name;
    std::string target;
    std::string head;  // header lines
    const char* status;
    const char* method = "GET";
  } cases[] = {
      {"no credential", "/", "", "HTTP/1.1 401 Unauthorized"},
      {"right token", "/feed?after=3", bearer, "HTTP/1.1 200 OK"},
      {"wrong token", "/feed", "Authorization: Bearer Tok3n;with spacf\r\n", "HTTP/1.1 401 Unauthorized"},
      {"token cut short", "/feed", "Authorization: Bearer Tok3n;with spac\r\n", "HTTP/1.1 401 Unauthorized"},
      {"token and more", "/feed", "Authorization: Bearer Tok3n;with space!\r\n", "HTTP/1.1 401 Unauthorized"},
      {"empty token", "/feed", "Authorization: Bearer \r\n", "HTTP/1.1 401 Unauthorized"},
      {"lower-case scheme", "/feed", std::string("Authorization: bearer ") + kToken + "\r\n", "HTTP/1.1 200 OK"},
      {"another scheme", "/feed", std::string("Authorization: Basic ") + kToken + "\r\n", "HTTP/1.1 401 Unauthorized"},
      {"cookie", "/", cookie, "HTTP/1.1 200 OK"},
      {"cookie among others", "/feed", std::string("Cookie: a=1; hvstatus=") + kEncoded + "; b=2\r\n",
       "HTTP/1.1 200 OK"},
      {"wrong cookie", "/", "Cookie: hvstatus=Tok3n%3Bwith%20spacf\r\n", "HTTP/1.1 401 Unauthorized"},
      {"token as another cookie", "/", std::string("Cookie: other=") + kEncoded + "\r\n", "HTTP/1.1 401 Unauthorized"},
      {"wrong token in the address", "/?token=Tok3n", "", "HTTP/1.1 401 Unauthorized"},
      // Routing comes after the check: a stranger learns nothing of the paths.
      {"unknown path, no token", "/nope", "", "HTTP/1.1 401 Unauthorized"},
      {"unknown path, wrong token", "/nope", "Authorization: Bearer x\r\n", "HTTP/1.1 401 Unauthorized"},
      {"unknown path, right token", "/nope", bearer, "HTTP/1.1 404 Not Found"},
      {"post, no token", "/feed", "", "HTTP/1.1 401 Unauthorized", "POST"},
      {"post, right token", "/feed", bearer, "HTTP/1.1 405 Method Not Allowed", "POST"},
      // Behind the token the box's own name serves: the cookie is what a
      // page elsewhere cannot send.
      {"clip, no token", "/clip?camera=00350000", "X-StatusPI: clip\r\n", "HTTP/1.1 401 Unauthorized", "POST"},
      {"clip, cookie", "/clip?camera=00350000", cookie + "X-StatusPI: clip\r\n", "HTTP/1.1 202 Accepted", "POST"},
      {"clip, cookie, no header", "/clip?camera=00350000", cookie, "HTTP/1.1 403 Forbidden", "POST"},
  };
  unsigned refused = 0;
  for (const Case& c : cases) {
    std::string whole;
    EXPECT_EQ(statusOf(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: box\r\nConnection: close\r\n" +
                           c.head + "\r\n",
                       &whole),
              c.status)
        << c.name;
    if (std::string(c.status).find("401") == std::string::npos) continue;
    ++refused;
    EXPECT_EQ(headerOf(whole, "WWW-Authenticate"), "Bearer") << c.name;
    EXPECT_EQ(headerOf(whole, "Content-Length"), "0") << c.name;
    EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), "") << c.name << ": a body";
    EXPECT_EQ(headerOf(whole, "Set-Cookie"), "") << c.name;
  }
  EXPECT_EQ(server.refusals(), refused);
  EXPECT_EQ(feedQueries.load(), 3) << "the feed was built for a refused request";
}

// A browser opens the page once with the token in the address: the answer
// moves it into a cookie only this server gets, and sends the browser on to
// the same address without it, which the cookie then opens.
TEST_F(GuardedStatusServer, TradesATokenInTheAddressForACookie) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/?token=Tok3n%3Bwith%20space", "/"},
      {"/index.html?token=Tok3n%3bwith%20space", "/index.html"},  // lower-case escapes
      {"/feed?after=3&token=Tok3n%3Bwith%20space&x=1", "/feed?after=3&x=1"},
      {"//elsewhere.example/?token=Tok3n%3Bwith%20space", "/"},  // never a redirect off this server
  };
  for (const Case& c : cases) {
    std::string whole;
    EXPECT_EQ(statusOf(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: box\r\nConnection: close\r\n\r\n", &whole),
              "HTTP/1.1 303 See Other")
        << c.target;
    EXPECT_EQ(headerOf(whole, "Location"), c.location) << c.target;
    EXPECT_EQ(headerOf(whole, "Set-Cookie"), std::string("hvstatus=") + kEncoded + "; Path=/; HttpOnly; SameSite=Strict")
        << c.target;
    EXPECT_EQ(whole.find(kToken), std::string::npos) << "the token echoed: " << whole;
    EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), "") << c.target;
  }
  // What the browser sends next: the cookie it was given.
  const std::string cookie = headerOf(
      [&] {
        std::string whole;
        statusOf("GET /?token=Tok3n%3Bwith%20space HTTP/1.1\r\nConnection: close\r\n\r\n", &whole);
        return whole;
      }(),
      "Set-Cookie");
  const std::string value = cookie.substr(0, cookie.find(';'));
  std::string page;
  EXPECT_EQ(statusOf("GET / HTTP/1.1\r\nConnection: close\r\nCookie: " + value + "\r\n\r\n", &page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("<canvas>"), std::string::npos) << page;
  EXPECT_EQ(server.refusals(), 0u);
}

// Refusals are counted at once and reported at most once a minute, with the
// count since the last line; a lull ends with the line that was held back.
TEST_F(GuardedStatusServer, ReportsRefusalsAtMostOnceAMinuteWithoutTheCredential) {
  const std::string guess = "GET / HTTP/1.1\r\nConnection: close\r\nAuthorization: Bearer guess-1234\r\n\r\n";
  EXPECT_EQ(statusOf(guess), "HTTP/1.1 401 Unauthorized");
  ASSERT_TRUE(hv::test::waitUntil([&] { return warned().size() == 1; }));
  EXPECT_NE(warned()[0].find("refused 1 request without the right token (the last from 127.0.0.1)"),
            std::string::npos)
      << warned()[0];

  for (int i = 0; i < 3; ++i) EXPECT_EQ(statusOf(guess), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(server.refusals(), 4u);
  fakeSeconds += 59;
  // A few ticks at the 59th second say nothing yet.
  const int seen = ticks.load();
  ASSERT_TRUE(hv::test::waitUntil([&] { return ticks.load() >= seen + 3; }));
  EXPECT_EQ(warned().size(), 1u);

  fakeSeconds += 1;  // the minute is over: the next tick reports the three
  ASSERT_TRUE(hv::test::waitUntil([&] { return warned().size() == 2; }));
  EXPECT_NE(warned()[1].find("refused 3 requests without the right token"), std::string::npos) << warned()[1];

  // Nothing refused since: nothing more to say, however long it stays quiet.
  fakeSeconds += 600;
  const int later = ticks.load();
  ASSERT_TRUE(hv::test::waitUntil([&] { return ticks.load() >= later + 3; }));
  EXPECT_EQ(warned().size(), 2u);
  // After a quiet minute the next refusal is reported at once.
  EXPECT_EQ(statusOf(guess), "HTTP/1.1 401 Unauthorized");
  ASSERT_TRUE(hv::test::waitUntil([&] { return warned().size() == 3; }));
  for (const std::string& line : warned()) {
    EXPECT_EQ(line.find("guess"), std::string::npos) << line;
    EXPECT_EQ(line.find("Tok3n"), std::string::npos) << line;
  }
}

TEST(StatusServerAccess, TellsLoopbackFromAddressesOtherMachinesReach) {
  struct Case {
    const char* address;
    bool reachable;
  } cases[] = {
      {"127.0.0.1", false},   {"127.1.2.3", false},       {"::1", false},        {"::ffff:127.0.0.1", false},
      {"0.0.0.0", true},      {"::", true},               {"192.168.1.20", true}, {"::ffff:10.0.0.1", true},
      {"::ffff:0.0.0.0", true}, {"fe80::1", true},        {"128.0.0.1", true},
      {"localhost", false},  // not an address: the server refuses it as such
  };
  for (const Case& c : cases) EXPECT_EQ(status::reachableFromNetwork(c.address), c.reachable) << c.address;
}

// The comparison's answer for every kind of near miss; its timing is the
// code's to keep (no early exit), not a wall clock's to measure.
TEST(StatusServerAccess, ComparesSecretsExactly) {
  struct Case {
    std::string_view offered, expected;
    bool same;
  } cases[] = {
      {"abc", "abc", true},  {"abd", "abc", false}, {"ab", "abc", false}, {"abcabc", "abc", false},
      {"", "abc", false},    {"", "", false},       {"xbc", "abc", false}, {std::string_view("ab\0", 3), "ab", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status::sameSecret(c.offered, c.expected), c.same) << c.offered << " against " << c.expected;
}

// Holds every descriptor this process may still open, under a soft limit
// lowered for the purpose (so that few are needed), until release(); the
// destructor gives everything back.
// The process's open descriptors, counted in /proc/self/fd.
std::size_t openDescriptors() {
  std::error_code ec;
  std::size_t n = 0;
  const std::filesystem::directory_iterator end;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class DescriptorsTaken {
public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    if (low.rlim_cur == RLIM_INFINITY || low.rlim_cur > 512) low.rlim_cur = 512;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
  ~DescriptorsTaken() {
    release();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Takes all but `spare` of the descriptors left; true when the process ran out.
  bool takeAllBut(unsigned spare) {
    for (int i = 0; i < 100000; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (errno != EMFILE) return false;
        for (; spare > 0 && !fds_.empty(); --spare) {
          ::close(fds_.back());
          fds_.pop_back();
        }
        return spare == 0;
      }
      fds_.push_back(fd);
    }
    return false;
  }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> fds_;
};

// Out of descriptors with a connection waiting, every accept fails at once: the
// server waits between tries instead of spinning, logs one line per episode,
// and serves the waiting connection once descriptors are free again.
TEST(StatusServerAccept, BacksOffWhileOutOfDescriptorsAndSaysSoOncePerEpisode) {
  std::mutex mutex;
  std::vector<std::string> warnings;
  status::Content content;
  content.page = [] { return std::string("page"); };
  content.feed = [](std::string_view) { return std::string("{}"); };
  content.warn = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    warnings.push_back(line);
  };
  auto warned = [&] {
    std::lock_guard lock(mutex);
    return warnings;
  };
  status::Server server;
  ASSERT_EQ(server.start("127.0.0.1", 0, content, 1s, [] {}), "");

  const std::size_t idle = openDescriptors();
  for (unsigned episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    // The last episode's connection closed on the server's side too: a
    // descriptor it freed later would let an accept through mid-episode.
    ASSERT_TRUE(hv::test::waitUntil([&] { return openDescriptors() <= idle; }));
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.takeAllBut(1));
    Client waiting(server.port());  // the last descriptor: accepting it needs another
    ASSERT_TRUE(waiting.connected());
    waiting.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");

    const unsigned before = server.acceptFailures();
    ASSERT_TRUE(hv::test::waitUntil([&] { return server.acceptFailures() > before; }));
    // Consecutive tries are at least kAcceptRetryFirst apart: over any window
    // no more than one plus the window's length in those. A loaded machine only
    // makes fewer tries; a spinning server makes thousands at once.
    const auto from = Clock::now();
    const unsigned first = server.acceptFailures();
    ASSERT_TRUE(hv::test::waitUntil([&] { return server.acceptFailures() >= first + 2; }));
    const long long tries = server.acceptFailures() - first;
    const auto window = Clock::now() - from;
    EXPECT_LE(tries, static_cast<long long>(window / status::kAcceptRetryFirst) + 1)
        << "tries in " << (window / 1ms) << " ms";

    const auto lines = warned();
    ASSERT_EQ(lines.size(), episode) << "one line per episode";
    EXPECT_NE(lines.back().find("cannot accept connections: "), std::string::npos) << lines.back();

    taken.release();
    bool closed = false;
    const std::string answer = waiting.readToEnd(10s, &closed);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << "the waiting connection is served";
    EXPECT_TRUE(closed);
  }
}

TEST(StatusServerStart, ReportsAnAddressItCannotServe) {
  status::Server server;
  EXPECT_NE(server.start("not-an-address", 0, {}, 1s, [] {}), "");
  status::Server first, second;
  ASSERT_EQ(first.start("127.0.0.1", 0, {}, 1s, [] {}), "");
  EXPECT_NE(second.start("127.0.0.1", first.port(), {}, 1s, [] {}), "") << "two servers on one port";
}

// ---- the feed -------------------------------------------------------------------

TEST(StatusFeed, EscapesEveryTextForJsonAndHtml) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"<script>alert('x')</script>&", "\"\\u003cscript\\u003ealert(\\u0027x\\u0027)\\u003c/script\\u003e\\u0026\""},
      {std::string("tab\tnul\0end", 11), "\"tab\\u0009nul\\u0000end\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"cut \xc3", "\"cut \\ufffd\""},               // a sequence cut short
      {"\xc0\xaf\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},  // overlong '/', a surrogate
      {"\xff", "\"\\ufffd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    status::appendJsonString(out, c.text);
    EXPECT_EQ(out, c.json) << c.text;
  }
  std::string cut;
  status::appendJsonString(cut, std::string(status::kTextBytes + 50, 'x'));
  EXPECT_EQ(cut.size(), status::kTextBytes + 2);
}

// The Plugin records of a document as the core publishes it: the core, loaded
// plugins, and a failed one numbered from 1 with its load code.
TEST(StatusFeed, ReadsThePluginTableFromTheConfigurationDocument) {
  const std::string doc =
      "<?xml version=\"1.0\"?><hDVR><Memory ID=\"-2147483648\" Throttling=\"1\"/><Modules>"
      "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"\">"
      "<Plugin ID=\"-2147483648\" Filename=\"hvcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" OpenCode=\"0\"/>"
      "<Plugin ID=\"3211264\" Filename=\"CamSimPI.so\" Opened=\"1\" LoadTimeMs=\"2\" OpenTimeMs=\"5\" OpenCode=\"0\"/>"
      "<Plugin ID=\"3407872\" Filename=\"A&amp;B&lt;1&gt;.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"1\" "
      "OpenCode=\"-3\"/>"
      "<Plugin ID=\"1\" Filename=\"Broken.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" OpenCode=\"-2\"/>"
      "</Module></Modules></hDVR>";
  const auto rows = status::pluginRows(doc);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, INT32_MIN);
  EXPECT_EQ(rows[0].pluginId(), 0u);
  EXPECT_EQ(rows[1].pluginId(), 0x31u);
  EXPECT_EQ(rows[1].file, "CamSimPI.so");
  EXPECT_EQ(rows[1].loadMs, "2");
  EXPECT_EQ(rows[1].openMs, "5");
  EXPECT_EQ(rows[2].file, "A&B<1>.so");
  EXPECT_EQ(rows[2].code, "-3");
  EXPECT_FALSE(rows[2].failed);
  EXPECT_TRUE(rows[3].failed);
  EXPECT_EQ(rows[3].pluginId(), 0u);
  EXPECT_EQ(rows[3].code, "-2");
  EXPECT_TRUE(status::pluginRows("<hDVR><Modules ID=\"1\"/></hDVR>").empty());
}

// Rates are differences of wrapping totals over the time between readings;
// the feed hands out samples after the one the page has.
TEST(StatusFeed, TurnsWrappingTotalsIntoRatesAndServesOnlyNewSamples) {
  status::Feed feed;
  status::Reading r;
  r.timeMs = 10'000;
  r.events[0] = 0xFFFFFFF0u;  // video about to wrap
  r.bytes = 100;
  r.core.searchRequests = 7;
  feed.add(r);
  EXPECT_EQ(feed.samples(), 0u) << "one reading is no rate";

  r.timeMs = 12'000;  // two seconds later
  r.events[0] = 0x00000020u;
  r.bytes = 100 + 2 * 32768;
  r.core.searchRequests = 9;
  r.core.queueDepth = 3;
  r.core.lowMemory = 1;
  r.refs[0x32] = 40;
  r.refs[0] = 2;
  feed.add(r);
  ASSERT_EQ(feed.samples(), 1u);
  feed.take(hv::core::kConfig, 0, 0,
            "<Modules TotalLoadTimeMs=\"1\"><Plugin ID=\"3276800\" Filename=\"StorePI.so\" LoadTimeMs=\"1\" "
            "OpenTimeMs=\"2\" OpenCode=\"0\"/></Modules>",
            0);
  // A delta, from the core or a plugin, leaves the table as it is.
  feed.take(hv::core::kConfig, 0, 0, "<Modules><Plugin ID=\"3211264\" LogLevel=\"0\"/></Modules>", 0);
  feed.take(hv::core::kConfig, 0, 0x31, "<Modules TotalLoadTimeMs=\"1\"><Plugin ID=\"1\"/></Modules>", 0);
  feed.take(hv::core::kLog, 75, 0x32, "disk <full>", 12'000);

  const std::string all = feed.json("");
  // seq, time, video 48 / 2 s, audio .. other 0, bytes 65536 / 2 s, queue 3, slowest 0/0, resident 0,
  // limit 0, low memory 1, throttled 0, blocks 0, bytes 0, searches 2 / 2 s.
  EXPECT_NE(all.find("[1,12000,24.0,0.0,0.0,0.0,0.0,0.0,32768.0,3,0,0,0,0,1,0.0,0,0,1.0,"), std::string::npos) << all;
  EXPECT_NE(all.find("\"holders\":[{\"id\":50,\"name\":\"StorePI\",\"refs\":40},{\"id\":0,\"name\":\"Core\",\"refs\":2}]"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("\"from\":\"StorePI\",\"text\":\"disk \\u003cfull\\u003e\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"file\":\"StorePI.so\",\"failed\":false,\"loadMs\":\"1\",\"openMs\":\"2\",\"code\":\"0\",\"refs\":40"),
            std::string::npos)
      << all;

  const std::string none = feed.json("after=1");
  EXPECT_NE(none.find("\"samples\":[]"), std::string::npos) << none;
  EXPECT_NE(feed.json("after=x").find("[1,12000,"), std::string::npos);
  EXPECT_NE(feed.json("after=99999999999999999999999").find("\"samples\":[]"), std::string::npos);
}

// Each plugin row carries its time in calls and its slowest call from the
// core's snapshot; the core's own row has none, and a core that filled only
// the snapshot's first version gives none either.
TEST(StatusFeed, KeepsEachCamerasLastStillAndMakesRoomForANewCamera) {
  status::Feed feed;
  for (uint32_t i = 0; i <= status::kMaxStills; ++i) {
    // Camera 5 is the longest silent; the others come twice.
    feed.takeStill({0x00350000 + i, 1000 + i, 320, 180, "old"});
    if (i != 5) feed.takeStill({0x00350000 + i, 5000 + i, 320, 180, "new " + std::to_string(i)});
  }
  ASSERT_NE(feed.still(0x00350000 + status::kMaxStills), nullptr);
  EXPECT_EQ(feed.still(0x00350005), nullptr);
  EXPECT_EQ(feed.still(0x00350003)->jpeg, "new 3");
  const std::string all = feed.json("");
  EXPECT_NE(all.find("\"stills\":[{\"camera\":\"00350000\",\"time\":5000,\"width\":320,\"height\":180},"
                     "{\"camera\":\"00350001\",\"time\":5001,"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("00350005"), std::string::npos) << all;
}

TEST(StatusFeed, ShowsEachPluginsTimeInCallsFromTheSnapshot) {
  for (const uint32_t filled : {static_cast<uint32_t>(sizeof(hv::core::CoreStatus)), 80u}) {
    SCOPED_TRACE(filled);
    status::Feed feed;
    status::Reading r;
    r.core.size = filled;
    r.core.pluginCallUsPerSecond[0] = 1;
    r.core.pluginCallUsPerSecond[0x32] = 250'000;
    r.core.pluginSlowestCallUs[0x32] = 61'000;
    feed.add(r);
    feed.take(hv::core::kConfig, 0, 0,
              "<Modules TotalLoadTimeMs=\"1\"><Plugin ID=\"-2147483648\" Filename=\"hvcore\"/>"
              "<Plugin ID=\"3276800\" Filename=\"StorePI.so\"/></Modules>",
              0);
    const std::string all = feed.json("");
    const bool known = filled == sizeof(hv::core::CoreStatus);
    EXPECT_NE(all.find(std::string("\"file\":\"StorePI.so\",\"failed\":false,\"loadMs\":\"\",\"openMs\":\"\",\"code\":\"\","
                                   "\"refs\":0,\"callUsPerSecond\":") +
                       (known ? "250000,\"slowestCallUs\":61000}" : "0,\"slowestCallUs\":0}")),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\"file\":\"hvcore\",\"failed\":false,\"loadMs\":\"\",\"openMs\":\"\",\"code\":\"\",\"refs\":0,"
                       "\"callUsPerSecond\":0,\"slowestCallUs\":0}"),
              std::string::npos)
        << all;
  }
}

}  // namespace
