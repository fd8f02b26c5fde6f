// The status page's request path: any bytes, as a client sends them in two
// pieces, go through the limited request parser, and whatever the parser
// makes of them is answered (the page, the feed, the metrics, a still, a clip
// asked, 400, 403, 404, 405 or a refusal) and serialised as the server would,
// once open and once behind a token (401, the redirect that trades ?token=
// for a cookie, or the answer). The feed's query parsing runs on the real
// feed code.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "status_feed.h"
#include "status_http.h"

namespace {

namespace http = status::http;

const status::Feed& feed() {
  static const status::Feed f = [] {
    status::Feed made;
    status::Reading r;
    made.add(r);
    r.timeMs = 1000;
    r.events[0] = 25;
    made.add(r);
    made.take(hv::core::kAlarm, 0, 0x31, "<Alarm Type=\"Motion\"/>", 1000);
    made.takeStill({0x00350000, 1000, 320, 180, "\xff\xd8"});
    return made;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  status::Content content;
  content.page = [] { return std::string("<!DOCTYPE html><p>page</p>"); };
  content.feed = [](std::string_view query) { return feed().json(query); };
  content.metrics = [] { return std::string("hvcore_queue_records 0\n"); };
  content.still = [](uint32_t camera) -> std::optional<std::string> {
    const sample::Still* still = feed().still(camera);
    if (still == nullptr) return std::nullopt;
    return still->jpeg;
  };
  content.clip = [](uint32_t camera) -> status::Asked {
    if (feed().still(camera) == nullptr) return {http::status::not_found, "no such camera"};
    return {http::status::accepted, "asked"};
  };

  // The first byte chooses where the rest is split: a request arriving in pieces.
  const size_t cut = size == 0 ? 0 : data[0] % size;
  const char* bytes = reinterpret_cast<const char*>(data);
  http::request_parser<http::empty_body> parser;
  status::limit(parser);
  status::beast::error_code ec;
  std::string pending;
  for (const std::string_view piece : {std::string_view(bytes, cut), std::string_view(bytes + cut, size - cut)}) {
    pending.append(piece);
    while (!ec && !parser.is_done() && !pending.empty()) {
      const size_t used = parser.put(boost::asio::buffer(pending), ec);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      pending.erase(0, used);
      if (used == 0) break;
    }
  }
  std::ostringstream out;
  if (ec) {
    out << status::refusal(ec, 11);
  } else if (parser.is_done()) {
    out << status::serve(parser.get(), content, "");
    // The seeds' token; its ';' and ' ' are escaped in the cookie.
    out << status::serve(parser.get(), content, "fuzz key;1");
  }
  return 0;
}
