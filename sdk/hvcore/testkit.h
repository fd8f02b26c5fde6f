// hvcore test kit: one plugin under test inside the real core, driven from a
// test program.
//
// A Kit lays out a scratch directory (the plugin's library in plugins/, its
// settings file, the core's core.xml, a machine identifier), makes it the
// working directory, and runs the core's own objects in this process: Init
// with a socket pair whose far end the kit holds as the parent, then Run on a
// thread of the kit's. The kit takes part as a plugin of its own (plugin id
// Options::kitPluginId). It stands in the log plugin's place, so it also sees
// the lines logged while the core stops, up to its own Close: it is closed
// after every plugin with a higher close priority; what a plugin logs in
// Unload shows on the console only (console()). A log plugin under test keeps
// that place, and the kit is an ordinary plugin beside it.
//  - what the test sends goes through the core's event callback as if from
//    another plugin, and the dispatcher delivers it;
//  - every record the core routes to it is copied (words and payload): the
//    plugin's events, its log lines, the results of the kit's searches;
//  - its searches carry its plugin id, so their results come back to it one at
//    a time, each held until the test takes the next or gives it back;
//  - with Options::answersSearches it is asked every search, as a storage is,
//    and the test sends the results;
//  - the far end of the pipe shows the plugin's requests and takes answers.
// stop() shuts the core down in order and reports what the plugin still held,
// every release the core refused and every delivery to the plugin that took
// longer than its time budget; a finding the test did not expect is a
// failure. The blocks it still held are freed once the core has gone, so a
// leak checker run over the test sees none of them.
//
// Nothing here sleeps: every wait is on a condition with a deadline. One Kit at
// a time per process (the core is a process-wide object and the working
// directory is the process's); use a Kit from one test thread.
//
// A crash while the core runs (a plugin that dereferences null, say) writes
// the core executable's crash block on standard error: the signal, the fault
// address and its library, the plugin call, the record. Then the signal takes
// its course; a handler the program installed before start() still gets it.
//
// Failures: with GoogleTest included before this header they are test failures
// (ADD_FAILURE); otherwise they are printed on standard error and counted, and
// a plain main returns hv::testkit::failures() != 0.
//
// Link hvcore::testkit (CMake) or `pkg-config --libs hvcore-testkit`: the core
// itself is in that library, and the plugin resolves the core's services
// against it as it would against the core executable. This header needs a C++20
// compiler only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hvcore/codes.h>
#include <hvcore/event.h>
#include <hvcore/ipc.h>

namespace hv::testkit {

using Millis = std::chrono::milliseconds;

// The default plugin id of the kit itself: the sender of what the test sends
// and the requester of its searches.
inline constexpr unsigned kKitPluginId = 0xFE;

// One record that reached the kit: the record's words and a copy of its payload.
struct Event {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t deviceId = 0;
  uint32_t requestId = 0;
  int32_t param = 0;
  uint32_t timeSec = 0;
  uint16_t timeMs = 0;
  uint8_t frameKind = 0;
  uint8_t mediaFlags = 0;
  std::array<uint8_t, 132> typeFields{};
  std::string payload;

  // Plugin id of the sender (0 for the core itself).
  unsigned from() const noexcept { return core::pluginIdOf(deviceId); }
  bool stored() const noexcept { return (flags & core::kStored) != 0; }
};

// A record the test sends as another plugin would: named fields instead of a
// filled EventParms. `from` is the sender's plugin id; 0 means the kit's own.
struct Record {
  uint32_t type = core::kUnspecified;
  uint32_t flags = core::kLive;
  std::string payload;
  unsigned from = 0;
  uint32_t requestId = 0;
  int32_t param = 0;
  uint32_t timeSec = 0;
  uint16_t timeMs = 0;
  uint8_t frameKind = 0;
  uint8_t mediaFlags = 0;
  std::array<uint8_t, 132> typeFields{};

  // A live video frame.
  static Record video(std::string frame, unsigned from = 0);
  // A live alarm with an XML payload.
  static Record alarm(std::string xml, unsigned from = 0);
  // A configuration document (XML), as a plugin publishes its settings.
  static Record config(std::string xml, unsigned from = 0);
  // The configuration delta the core applies itself: the log level of one
  // plugin id. The core then publishes its configuration document again.
  static Record logLevelDelta(unsigned pluginId, int level, unsigned from = 0);
};

// One log line the kit saw.
struct LogLine {
  unsigned from = 0;  // plugin id of the sender, 0 for the core
  int level = 0;
  std::string text;
};

// One request the plugin sent to the parent: the bytes of one packet as the
// parent simulator frames them (an IpcHeader whose packetLength covers the whole
// request). A packetLength outside kIpcHeaderSize..kIpcMaxPacket frames
// nothing: the request is then every byte the kit had read.
struct Request {
  core::IpcHeader header{};
  std::string bytes;  // the whole request, header included
  std::string_view body() const noexcept {
    return std::string_view(bytes).substr(bytes.size() < core::kIpcHeaderSize ? bytes.size() : core::kIpcHeaderSize);
  }
};

// What stop() found.
struct Findings {
  uint32_t heldReferences = 0;              // payload references the plugin held after its Unload
  uint64_t heldBytes = 0;                   // bytes of the blocks it held, where known
  std::vector<std::string> refusedReleases; // one line per release the core refused
  // One line per delivery over Options::deliveryBudget: the entry point, the
  // time, the record ("OnEvent took 50.1 ms, over the budget of 5 ms; record:
  // video from fe, 5 bytes"); the first 16, then how many more.
  std::vector<std::string> overBudget;
  std::vector<std::string> problems;        // the core did not stop, ...
  bool clean() const noexcept {
    return heldReferences == 0 && refusedReleases.empty() && overBudget.empty() && problems.empty();
  }
  std::string text() const;
};

// What a test expects to find at the stop; anything else is a failure.
struct Expect {
  bool held = false;     // the plugin may still hold references
  bool refused = false;  // the core may have refused releases
  bool slow = false;     // deliveries may have gone over the time budget
};

// The default time budget of one delivery to the plugin under test. A build of
// the kit whose code runs several times slower (under a sanitizer or an
// emulator) multiplies it by as much: defaultDeliveryBudget() is the value in use.
inline constexpr Millis kDeliveryBudget{5};

struct Options {
  std::string plugin;            // path of the plugin library under test
  // Text of its settings file "<stem>.xml" (the library's file name up to its
  // first dot), with an XML declaration put in front when it has none; empty:
  // no file.
  std::string settings;
  // Further files for the working directory: relative name, text (a core.xml
  // here replaces the kit's).
  std::vector<std::pair<std::string, std::string>> files;
  unsigned kitPluginId = kKitPluginId;
  int logLevel = 0;              // the plugin's log threshold (0 debug ... 100 critical)
  std::string machineId = std::string(64, 'a');  // what scripts/get_id.sh prints; empty: none
  bool lowMemory = false;        // the memory limit at one byte: live video and audio are throttled
  Millis timeout{20000};         // the default deadline of every wait
  bool answersSearches = false;  // the kit is asked every search, as a storage would be
  bool keepDirectory = false;    // leave the scratch directory behind
  // The longest a single delivery to the plugin may take (OnEvent, or IOCTL
  // for a configuration record): a longer one is a finding at stop(). Unset:
  // defaultDeliveryBudget(); Millis(0): no budget. Timed by the dispatcher
  // itself, as the core's slow-plugin warning is.
  std::optional<Millis> deliveryBudget;
};

// kDeliveryBudget, multiplied in builds of the kit that run slower.
Millis defaultDeliveryBudget();

class Kit;
struct AskedState;

// One search request the kit was asked as a storage (Options::answersSearches):
// the core's search thread waits inside the kit until the test finishes it.
class AskedSearch {
public:
  // The request as the storage sees it: its words, its payload.
  const Event& request() const noexcept;
  uint32_t id() const noexcept { return request().requestId; }
  // Sends one stored result for it (the record's type, payload and words;
  // flags kStored, the search id and the kit as sender filled in) from the
  // search thread, and returns the callback's answer: kQueued admitted, kRefused not.
  // It may wait until the requester has released the previous result; -1
  // when that takes beyond the deadline.
  int send(Record result);
  // Lets the search call return; the search has no more results.
  void finish();

private:
  friend class Kit;
  AskedSearch(Kit& kit, std::shared_ptr<AskedState> state) : kit_(&kit), state_(std::move(state)) {}
  Kit* kit_;
  std::shared_ptr<AskedState> state_;
};

// One search the kit asked for. Results come one at a time: the provider's
// next result is admitted only when the kit has given the previous one back.
class Search {
public:
  uint32_t id() const noexcept { return id_; }
  // Gives back the result taken last (if any), then waits for the next one.
  std::optional<Event> next();
  std::optional<Event> next(Millis timeout);
  // Gives back the result taken last, if the kit still holds it.
  void release();
  // Takes results, giving each back, up to and including the first for which
  // `last` holds; stops early at the deadline.
  std::vector<Event> collect(const std::function<bool(const Event&)>& last);
  // Asks the core to cancel the search.
  void cancel();

private:
  friend class Kit;
  Search(Kit& kit, uint32_t id) : kit_(&kit), id_(id) {}
  Kit* kit_;
  uint32_t id_;
};

class Kit {
public:
  explicit Kit(Options options);
  // The plugin library at this path, every option at its default.
  explicit Kit(std::string plugin);
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;
  // Stops the core if the test has not, with the default expectations.
  ~Kit();

  // Starts the core and waits until the plugin is open and the start-up
  // records have gone through; false (and a failure) when the plugin did not
  // load or open or the core did not come up in time.
  bool start();

  // The plugin's id as it gave it in Load, and the kit's own.
  unsigned pluginId() const;
  unsigned kitPluginId() const;
  // The scratch directory: working directory and executable directory.
  std::string directory() const;

  // Hands the record to the core's event callback; the callback's answer
  // (hvcore/codes.h: kQueued, kRefused, kThrottled ...).
  int send(const Record& record);
  // Waits until everything queued so far has been delivered, and everything
  // that caused, until the queue stays empty; false at the deadline.
  bool settle();

  // A low-memory state while the core runs (Options::lowMemory is one from
  // the start): on, the memory monitor finds the process over its limit at
  // its next check (about once a second) and the core drops live video and
  // audio (kThrottled) until a check after it is switched off.
  void setLowMemory(bool on);

  // The next event from the plugin that the kit has not returned yet (log
  // lines and search results aside), or nothing at the deadline.
  std::optional<Event> next();
  std::optional<Event> next(Millis timeout);
  // Every event from the plugin so far (log lines and search results aside).
  std::vector<Event> events() const;
  // Every log line from the plugin so far; `all` adds those of the core.
  std::vector<LogLine> logs(bool all = false) const;
  // Waits for a log line of the plugin containing `text`.
  std::optional<LogLine> waitForLog(std::string_view text);
  std::optional<LogLine> waitForLog(std::string_view text, Millis timeout);
  // The core's console so far, without colours.
  std::string console() const;

  // Sends a search request (type, payload and words from `request`; its id is
  // made by the kit) and returns the search whose results come back here.
  Search search(const Record& request);

  // With Options::answersSearches: the next search request of the plugin, or
  // nothing at the deadline. A request the test leaves unfinished ends when
  // the core stops.
  std::optional<AskedSearch> nextSearchRequest();
  std::optional<AskedSearch> nextSearchRequest(Millis timeout);

  // The parent's side: the plugin's next request, or nothing at the deadline.
  std::optional<Request> nextRequest();
  std::optional<Request> nextRequest(Millis timeout);
  // Sends the plugin an answer to a request: the request's header words with
  // `body`. False when the pipe could not take it.
  bool answer(const Request& request, std::string_view body);
  // Sends any packet as the parent: the header words and `body`.
  bool parentSend(uint32_t packetKind, uint32_t replyTag, uint32_t userWord, std::string_view body);

  // Stops the core in order (Close, Unload) and reports what the plugin still
  // held and every release the core refused; findings not expected are
  // failures. Later calls return the same findings.
  Findings stop(Expect expect = {});

  // The kit's internals, defined inside the kit library.
  struct Impl;

private:
  friend class Search;
  friend class AskedSearch;
  std::unique_ptr<Impl> impl_;
};

// ---- failures ------------------------------------------------------------
// Where the kit's failures go; the default prints them on standard error.
using FailureHandler = void (*)(const std::string& message);
void setFailureHandler(FailureHandler handler);
// Failures reported so far in this process.
unsigned failures();

}  // namespace hv::testkit

#if defined(ADD_FAILURE)
// GoogleTest is in: the kit's failures fail the running test.
namespace hv::testkit::detail {
inline void gtestFailure(const std::string& message) { ADD_FAILURE() << message; }
inline const bool gtestFailures = (setFailureHandler(&gtestFailure), true);
}  // namespace hv::testkit::detail
#endif
