// hvcore plugin SDK: the core's services, reached through the event callback.
//
// Every service a plugin needs is a record handed to the callback LoadIn
// brings: a log line, giving a payload back, a request for the parent, a
// crypto request, a search and its cancellation. The functions below build
// those records; Services keeps the callback and the plugin's identifier and
// sends them. Header-only; nothing here allocates or locks, so any thread may
// use a Services object once Load has filled it, including from inside any
// entry point. The answers are the names of <hvcore/codes.h>.
//
//   hv::core::Services core;                         // one per plugin
//   HV_PLUGIN_EXPORT int32_t Load(const LoadIn* in, PluginInfo* info) {
//     core.attach(in, pluginIdentifier(0x42));
//     info->identifier = core.identifier();
//     core.logf(Info, "MyPI: loaded, %d cameras", 4);
//     return 0;
//   }
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <hvcore/codes.h>
#include <hvcore/event.h>
#include <hvcore/plugin.h>

namespace hv::core {

// ---- records ---------------------------------------------------------------
// Each is a complete record for the callback; `identifier` is the sender's
// (its PluginInfo.identifier).

// A log line at `level`; `print` also shows it on the core's console. Every
// plugin whose logMask has kConsumesLive gets it, never the sender.
inline EventParms logRecord(uint32_t identifier, int level, std::string_view text, bool print = true) noexcept {
  EventParms e = makeEvent(kLog, kLive | (print ? kLogPrint : 0u), text.data(), static_cast<uint32_t>(text.size()),
                           identifier);
  e.param = level;
  return e;
}

// Gives back a payload the plugin kept (its OnEvent answered nonzero).
inline EventParms decrefRecord(uint32_t identifier, const char* payload) noexcept {
  return makeEvent(kDecref, 0, payload, 0, identifier);
}

// A request for the parent daemon: `length` bytes written to the pipe as they
// are (see <hvcore/ipc.h> for what they must carry).
inline EventParms ipcRecord(uint32_t identifier, const void* request, uint32_t length) noexcept {
  return makeEvent(kIpc, 0, static_cast<const char*>(request), length, identifier);
}

// Protects (kCryptoProtect) or unprotects (kCryptoUnprotect) `bytes` bytes in
// place in `buffer`, which holds `capacity` bytes.
inline EventParms cryptoRecord(uint32_t identifier, uint32_t operation, char* buffer, uint32_t capacity,
                               uint32_t bytes) noexcept {
  EventParms e = makeEvent(kCrypto, operation, buffer, capacity, identifier);
  e.param = static_cast<int32_t>(bytes);
  return e;
}

// The search id number `sequence` of the plugin with this identifier: results
// of a search go to the plugin named in bits 16-23.
constexpr uint32_t searchId(uint32_t identifier, uint16_t sequence) noexcept {
  return pluginIdentifier(pluginIdOf(identifier)) | sequence;
}

// A search request for stored events of `type`, with the request payload the
// storage plugins understand. Its deviceId is 0, which is what makes it one.
inline EventParms searchRecord(uint32_t type, uint32_t searchId, const void* request, uint32_t length) noexcept {
  EventParms e = makeEvent(type, 0, static_cast<const char*>(request), length, 0);
  e.requestId = searchId;
  return e;
}

// Cancels a search; with `queryOnly`, only asks whether it was cancelled.
inline EventParms cancelRecord(uint32_t identifier, uint32_t searchId, bool queryOnly = false) noexcept {
  EventParms e = makeEvent(kCancel, queryOnly ? kCancelQuery : 0u, nullptr, 0, identifier);
  e.requestId = searchId;
  return e;
}

// One stored result of a search, sent by a storage plugin from inside its
// OnSearch: `payload` is copied, the asker's OnEvent gets it.
inline EventParms resultRecord(uint32_t identifier, uint32_t type, uint32_t searchId, const char* payload,
                               uint32_t length) noexcept {
  EventParms e = makeEvent(type, kStored, payload, length, identifier);
  e.requestId = searchId;
  return e;
}

// ---- the services ----------------------------------------------------------
class Services {
public:
  Services() = default;
  Services(EventCallback callback, uint32_t identifier) noexcept : callback_(callback), identifier_(identifier) {}

  // In Load: the core's callback, and the identifier the plugin reports.
  void attach(const LoadIn* in, uint32_t identifier) noexcept {
    callback_ = in != nullptr ? in->callback : nullptr;
    identifier_ = identifier;
  }
  uint32_t identifier() const noexcept { return identifier_; }
  unsigned pluginId() const noexcept { return pluginIdOf(identifier_); }

  // Any record; kRefused before attach.
  int send(EventParms& e) const noexcept { return callback_ != nullptr ? callback_(&e, nullptr) : kRefused; }

  // A log line (kQueued; kRefused while the core stops and the line went nowhere).
  int log(int level, std::string_view text) const noexcept {
    EventParms e = logRecord(identifier_, level, text);
    return send(e);
  }
  // The same, printf-style; lines are cut at 511 bytes.
  __attribute__((format(printf, 3, 4))) int logf(int level, const char* format, ...) const noexcept {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) return kQueued;
    return log(level, std::string_view(text, n < int(sizeof text) ? size_t(n) : sizeof text - 1));
  }
  // This plugin's effective log threshold: a line below it goes nowhere.
  int logLevel() const noexcept {
    EventParms e = makeEvent(kLog, kLive | kLogQuery, nullptr, 0, identifier_);
    return callback_ != nullptr ? send(e) : kDefaultLogLevel;
  }

  // Gives a kept payload back (kDone).
  int release(const char* payload) const noexcept {
    EventParms e = decrefRecord(identifier_, payload);
    return send(e);
  }

  // A request for the parent: kIpcSent, or kIpcNoPipe.
  int askParent(const void* request, uint32_t length) const noexcept {
    EventParms e = ipcRecord(identifier_, request, length);
    return send(e);
  }

  // Protect or unprotect `bytes` bytes in place in `buffer` (`capacity` bytes).
  // kCryptoDone with `bytes` updated; a negative kCrypto... code; or, positive,
  // the capacity the result needs (nothing changed).
  int protect(char* buffer, uint32_t capacity, uint32_t& bytes) const noexcept {
    return crypto(kCryptoProtect, buffer, capacity, bytes);
  }
  int unprotect(char* buffer, uint32_t capacity, uint32_t& bytes) const noexcept {
    return crypto(kCryptoUnprotect, buffer, capacity, bytes);
  }

  // This plugin's search id number `sequence`.
  uint32_t searchId(uint16_t sequence) const noexcept { return hv::core::searchId(identifier_, sequence); }
  // Starts a search (kQueued); the results arrive through OnEvent.
  int search(uint32_t type, uint32_t searchId, const void* request, uint32_t length) const noexcept {
    EventParms e = searchRecord(type, searchId, request, length);
    return send(e);
  }
  // Cancels a search (kDone); the storage's next result is refused.
  int cancelSearch(uint32_t searchId) const noexcept {
    EventParms e = cancelRecord(identifier_, searchId);
    return send(e);
  }
  // From inside OnSearch: whether the search was cancelled, so stop sending.
  bool searchCancelled(uint32_t searchId) const noexcept {
    EventParms e = cancelRecord(identifier_, searchId, true);
    return send(e) == kSearchCancelled;
  }
  // From inside OnSearch: one stored result. kQueued, or kRefused (cancelled,
  // or not on a search thread). Waits until the previous result was released.
  int sendResult(uint32_t type, uint32_t searchId, const char* payload, uint32_t length) const noexcept {
    EventParms e = resultRecord(identifier_, type, searchId, payload, length);
    return send(e);
  }

private:
  int crypto(uint32_t operation, char* buffer, uint32_t capacity, uint32_t& bytes) const noexcept {
    EventParms e = cryptoRecord(identifier_, operation, buffer, capacity, bytes);
    const int result = send(e);
    if (result == kCryptoDone) bytes = static_cast<uint32_t>(e.param);
    return result;
  }

  EventCallback callback_ = nullptr;
  uint32_t identifier_ = kNoDevice;
};

}  // namespace hv::core
