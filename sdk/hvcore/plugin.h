// hvcore plugin SDK: the entry points a plugin library exports, the parameter
// blocks the core exchanges with them, and who receives what.
//
// A plugin is a shared library. Include this one header, define the entry
// points you need with HV_PLUGIN_EXPORT (C linkage, default visibility; they
// are declared below), and build with
//     c++ -std=c++20 -shared -fPIC $(pkg-config --cflags hvcore-sdk) MyPI.cpp -o MyPI.so
// or hvcore_add_plugin(MyPI SOURCES MyPI.cpp) after find_package(hvcoreSDK).
// Nothing is linked: the core's services are resolved against the core
// executable when it loads the library, and the event callback arrives in
// LoadIn.
//
// What this header brings along: <hvcore/event.h> (the record), <hvcore/codes.h>
// (every answer of the callback and the log levels by name), <hvcore/ipc.h>
// (requests to the parent) and <hvcore/services.h> (hv::core::Services: log a
// line, give a payload back, ask the parent, protect a secret, start or cancel
// a search). Also for plugins, each on request: <hvcore/settings.h> (the
// plugin's own <Name>.xml), <hvcore/xml_reader.h> (reading the configuration
// and alarm documents), <hvcore/config_store.h>, <hvcore/transform.h>,
// <hvcore/aes.h>, <hvcore/sha2.h>, <hvcore/guid.h>, <hvcore/memstats.h>. All of
// them need a C++20 compiler and nothing else. <hvcore/core.h>, the core object
// itself, is an optional part that also needs Boost.
//
// Rules for every block below:
// - It starts with `size` (sizeof the block on this target) and `version`. The
//   core writes both before every call, for input and output blocks alike, and
//   clears the rest to zero before it fills in the named fields. A plugin may
//   check them and never writes past `size`.
// - All blocks except PluginInfo live in the caller's stack frame and are valid
//   only during the call. PluginInfo lives inside the core for the plugin's
//   whole life.
// - On the 32-bit targets the product ships on, every size and offset is fixed
//   and asserted below. On 64-bit hosts the fields keep their order and widths
//   with natural alignment (pointers grow to 8 bytes).
// - Nothing may throw across the boundary: results are integer codes.
//
// Lifetime of a plugin, in order; each step happens at most once per load:
//  1. The library is opened (all symbols bound at once, local scope).
//  2. Load. A nonzero result ends the plugin's life here: the library is
//     closed and Unload is never called.
//  3. If PluginInfo.wantsWorkerThread is set and IOCTL exists: IOCTL code
//     kIoctlWorkerThread starts on a thread of its own, once every plugin is
//     loaded and before any plugin is opened.
//  4. Open. OnEvent, OnSearch, Read and Write are looked up now, not earlier.
//  5. If PluginInfo.readsAsync is set and Read exists: Read starts on a reader
//     thread of its own as soon as Open returns.
//  6. Deliveries (events, searches, IPC answers), concurrently, until shutdown.
//  7. Close. The core has stopped dispatching events before it closes plugins.
//  8. The core waits for the reader thread, then the worker thread, and for
//     any search, IPC or log delivery still inside the plugin.
//  9. Unload; then the library is closed. No plugin code runs afterwards.
// The library "plugins/LogPI.so" is loaded and opened before all others and is
// never given a worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hvcore/codes.h>
#include <hvcore/event.h>
#include <hvcore/ipc.h>

// Put before each entry point's definition: C linkage and default visibility,
// so the core finds it by its plain name even in a library built with
// -fvisibility=hidden. (A `Load` in a namespace, or with other parameter
// types, is a different, C++-named function the core never finds.)
#define HV_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace hv::core {

// ---- consumer words --------------------------------------------------------
// Bits the core reads in each consumer word of PluginInfo (videoMask ...
// analyticMask). Other bits are the plugin's own.
inline constexpr uint32_t kConsumesLive = 0x2000000;    // deliver live events of this type
inline constexpr uint32_t kProvidesStored = 0x4000000;  // can answer searches for this type

// ---- who receives what ----------------------------------------------------
// The dispatcher takes the queued records one at a time, in the order the
// callback accepted them, and offers each to the plugins in dispatch order
// (below). A plugin gets the record through OnEvent (or its fallback) when:
//   stored (flags kStored)   it is the plugin named by bits 16-23 of requestId,
//                            the one that asked; its consumer words do not matter
//   video, audio             its consumer word has kConsumesLive; never back to
//                            the sender, which gets exactly its own outbound
//                            stream (mediaFlags kOutbound). With kVariant: by the
//                            consumer word alone, and never to a plugin whose
//                            identifier has plugin id 0
//   alarm, ptz, serial, pos  its consumer word has kConsumesLive (the sender too)
//   analytic                 as alarm; the sender only when param is nonzero
//   config                   every plugin, whatever its words; the sender only
//                            when param is nonzero. The core's own document comes
//                            from kNoDevice, so everyone gets it
//   log                      logMask has kConsumesLive; never back to its sender
//   watchdog                 only the plugin named by deviceId (a watchdog is a
//                            plugin's note to itself through the queue)
//   decref, cancel, ipc, crypto, a log query: control records, served at once
//                            on the caller's thread and never delivered
// So `param` nonzero on config and analytic means "to myself too".
//
// Dispatch order: the libraries of protected-plugins/ and plugins/ beside the
// core (one in protected-plugins/ hides a file of the same name in plugins/),
// those whose file name contains "tDVRpi" first, then by file name ignoring
// case; a plugin with plugin id 6 is moved to the front. A later library with
// a plugin id already taken is unloaded at once. plugins/LogPI.so is loaded and
// opened before all of them and receives each record last. Plugins are loaded,
// then given their worker threads, then opened, in this order. Close order:
// plugin id 8 first, then larger closePriority first, then file name.
//
// One delivery at a time: the dispatcher waits for each OnEvent before it
// offers the record to the next plugin and takes the next record, so a slow
// OnEvent holds every consumer up (the core logs a delivery slower than 5 ms
// at Debug, which the default threshold, Info, hides: lower the LogLevel of
// the core's own record in core.xml to see those lines).
// Hand long work to a thread of your own, and keep a payload (answer 1) rather
// than copying it.
//
// ---- searches --------------------------------------------------------------
// To ask for stored events, send through the callback a record with
//   type       the type searched for (kVideo, kAlarm ...), flags 0
//   deviceId   0: no plugin bits is what makes it a request (kNoDevice is not)
//   requestId  the search id: nonzero, bits 16-23 your own plugin id, so the
//              results come back to you alone (Services::searchId makes one)
//   data       the request, in a format you agree with the storage plugins;
//              the core copies it and reads nothing of it. 0 bytes: ignored
// The callback answers kQueued. Every plugin that exports OnSearch (or Read
// with readsAsync and a kProvidesStored word) gets a copy on a thread of its
// own and sends stored records (flags kStored, the same requestId, its own
// identifier in deviceId) from that thread. They reach the asker's OnEvent one
// at a time per storage: the storage's next result is admitted only once every
// consumer has released the previous one's payload, so release results
// promptly. A cancel record (type kCancel, requestId the search id) stops it:
// the storage's next result is refused (kRefused), and kCancelQuery asks.
// The end of the results is whatever the two sides agree on.

// ---- IOCTL codes -----------------------------------------------------------
inline constexpr uint32_t kIoctlWorkerThread = 1;  // run the plugin's own work on a core thread
inline constexpr uint32_t kIoctlConfig = 2;        // a configuration event, when there is no OnEvent
inline constexpr uint32_t kIoctlIpcResult = 4;     // an IPC answer, when there is no OnIpcResult

// ---- Load ------------------------------------------------------------------
// Input of Load. `callback` is the core's event receiver: hand it records
// (events, and the control requests decref, cancel, ipc, crypto, log) from any
// thread while the plugin is loaded, including from inside any entry point.
// The core ignores its context argument. It treats a null `data` as length 0.
// Its result depends on the record: kQueued, kRefused (the core is stopping,
// a stored result that was not admitted, or a failure inside the core, which
// it logs), kThrottled; control records answer with their own results, and
// with their own failure value when serving them failed inside the core (all
// in <hvcore/codes.h>). Sending a stored result from
// inside a search call may block until the previous result's payload has been
// released by every consumer.
struct LoadIn {
  uint32_t size;             // sizeof(LoadIn)
  uint32_t version;          // 4
  uint32_t reserved;         // 0
  EventCallback callback;    // the core's event receiver
  const char* machineId;     // the machine identifier text; not NUL-terminated by contract
  uint32_t machineIdLength;  // its length in bytes
};
inline constexpr uint32_t kLoadInVersion = 4;

// Output of Load, filled in by the plugin. The core presets size and version
// and clears every other byte before the call, then keeps the block for the
// plugin's life. Written only during Load; read by the core from any thread.
struct PluginInfo {
  uint32_t size;           // sizeof(PluginInfo): 68
  uint32_t version;        // 3
  uint32_t identifier;     // deviceId form: kNoDevice for none, else bits 16-23 = plugin id.
                           // Plugin ids must be unique; id 6 is dispatched first, id 8 closed first.
  uint32_t videoMask;      // consumer words: kConsumesLive / kProvidesStored per type
  uint32_t audioMask;
  uint32_t alarmMask;
  uint32_t ptzMask;
  uint32_t serialMask;
  uint32_t closePriority;  // larger values are closed earlier at shutdown
  uint32_t logMask;
  uint32_t reserved0;      // not read
  uint32_t posMask;
  uint32_t analyticMask;
  uint8_t wantsWorkerThread;  // nonzero: run IOCTL kIoctlWorkerThread on a core thread
  uint8_t reserved1;          // not read
  uint8_t readsAsync;         // nonzero: run Read on a reader thread; Read answers searches
  uint8_t takesWrite;         // nonzero: events go to Write when there is no OnEvent
  uint8_t reserved2[12];      // not read
};
inline constexpr uint32_t kPluginInfoVersion = 3;

// ---- Unload, Open, Close ---------------------------------------------------
struct UnloadIn {
  uint32_t size;     // 8
  uint32_t version;  // 1
};
struct UnloadOut {
  uint32_t size;     // 12
  uint32_t version;  // 1
  uint32_t reserved;
};
struct OpenIn {
  uint32_t size;     // 16
  uint32_t version;  // 1
  uint32_t reserved[2];
};
struct OpenOut {
  uint32_t size;     // 16
  uint32_t version;  // 1
  uint32_t reserved[2];
};
struct CloseIn {
  uint32_t size;     // 12
  uint32_t version;  // 1
  uint32_t reserved;
};
struct CloseOut {
  uint32_t size;     // 12
  uint32_t version;  // 1
  uint32_t reserved;
};

// ---- IOCTL -----------------------------------------------------------------
// Input and output of IOCTL; both carry the same code.
struct IoctlBlock {
  uint32_t size;      // sizeof(IoctlBlock): 28
  uint32_t version;   // 1
  uint32_t code;      // kIoctl...
  uint32_t reserved;  // 0
  uint32_t result;    // in: 0. out: set by the plugin; nonzero = kept (kIoctlConfig only)
  uint32_t length;    // in: payload bytes. out: 0
  const char* data;   // in: payload. out: null
};

// ---- Read ------------------------------------------------------------------
// Input of Read; its output argument is always null. From the reader thread:
// length 0, data null, requestId 0. For a search: the request's payload and
// its search id.
struct ReadIn {
  uint32_t size;       // sizeof(ReadIn): 28
  uint32_t version;    // 1
  uint32_t reserved;   // 0
  uint8_t async;       // always 1
  uint8_t pad[3];      // 0
  uint32_t length;     // search request payload bytes, or 0
  const char* data;    // search request payload, or null
  uint32_t requestId;  // the search id, or 0
};

// ---- Write -----------------------------------------------------------------
// Input of Write: the event record from `length` to its end, copied unchanged.
struct WriteIn {
  uint32_t size;      // sizeof(WriteIn): 192
  uint32_t version;   // 1
  uint32_t reserved[2];
  // From here on, the same fields as EventParms::length onwards.
  uint32_t length;
  const char* data;
  uint32_t deviceId;
  uint32_t requestId;
  uint32_t type;
  uint32_t flags;
  uint32_t parmsSize;
  uint32_t parmsVersion;
  int32_t param;
  uint32_t timeSec;
  uint16_t timeMs;
  uint8_t frameKind;
  uint8_t mediaFlags;
  uint8_t typeFields[132];
};
// Output of Write: `kept` answers as OnEvent's result does.
struct WriteOut {
  uint32_t size;     // 24
  uint32_t version;  // 1
  uint32_t reserved[3];
  uint32_t kept;     // set by the plugin; nonzero = kept
};

// ---- search request --------------------------------------------------------
// The copy of a search request handed to OnSearch: the request record whole,
// with `data` pointing at the core's private copy of the request payload (null
// when empty), valid until the search call returns. One copy is shared by all
// plugins asked for the same request: never write to it.
struct AsyncEvent : EventParms {};

// Kept has one meaning throughout: the plugin holds on to the event's payload
// beyond the call. It must give the reference back later with a decref record
// (type kDecref, `data` = the payload pointer, `deviceId` carrying its own
// plugin id). Not kept: the payload may be freed as soon as the call returns.
// This holds for every delivery, including the log records the log plugin
// gets on other threads while the core stops: those come in a counted payload
// of their own as well (no payload when the core is out of memory).

// ---- entry point types -----------------------------------------------------
using LoadFn = int32_t (*)(const LoadIn*, PluginInfo*);
using UnloadFn = int32_t (*)(const UnloadIn*, UnloadOut*);
using OpenFn = int32_t (*)(const OpenIn*, OpenOut*);
using CloseFn = int32_t (*)(const CloseIn*, CloseOut*);
using OnIpcResultFn = int32_t (*)(const char* packet, uint32_t length);
using OnEventFn = int32_t (*)(const EventParms*);
using OnSearchFn = int32_t (*)(const AsyncEvent*);
using ReadFn = int32_t (*)(const ReadIn*, void* out);
using WriteFn = int32_t (*)(const WriteIn*, WriteOut*);
using IoctlFn = int32_t (*)(const IoctlBlock* in, IoctlBlock* out);

inline constexpr uint32_t kBlockVersion = 1;  // every block except LoadIn and PluginInfo

// ---- layout checks ---------------------------------------------------------
static_assert(sizeof(PluginInfo) == 68, "no pointers: the same on every target");
static_assert(offsetof(PluginInfo, identifier) == 8 && offsetof(PluginInfo, closePriority) == 32);
static_assert(offsetof(PluginInfo, logMask) == 36 && offsetof(PluginInfo, posMask) == 44);
static_assert(offsetof(PluginInfo, analyticMask) == 48 && offsetof(PluginInfo, wantsWorkerThread) == 52);
static_assert(offsetof(PluginInfo, readsAsync) == 54 && offsetof(PluginInfo, takesWrite) == 55);
static_assert(offsetof(PluginInfo, videoMask) == 12 && offsetof(PluginInfo, serialMask) == 28);
static_assert(offsetof(PluginInfo, reserved2) == 56);
static_assert(sizeof(UnloadIn) == 8 && sizeof(UnloadOut) == 12);
static_assert(sizeof(OpenIn) == 16 && sizeof(OpenOut) == 16);
static_assert(sizeof(CloseIn) == 12 && sizeof(CloseOut) == 12);
static_assert(sizeof(WriteOut) == 24 && offsetof(WriteOut, kept) == 20);
// Write's block repeats the record from `length` on, byte for byte, on every target.
static_assert(sizeof(WriteIn) - offsetof(WriteIn, length) == sizeof(EventParms) - offsetof(EventParms, length));
static_assert(offsetof(WriteIn, data) - offsetof(WriteIn, length) == offsetof(EventParms, data) - offsetof(EventParms, length));
static_assert(offsetof(WriteIn, deviceId) - offsetof(WriteIn, length) == offsetof(EventParms, deviceId) - offsetof(EventParms, length));
static_assert(offsetof(WriteIn, param) - offsetof(WriteIn, length) == offsetof(EventParms, param) - offsetof(EventParms, length));
static_assert(offsetof(WriteIn, typeFields) - offsetof(WriteIn, length) == offsetof(EventParms, typeFields) - offsetof(EventParms, length));
static_assert(sizeof(AsyncEvent) == sizeof(EventParms));

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(LoadIn) == 24);
static_assert(offsetof(LoadIn, reserved) == 8 && offsetof(LoadIn, callback) == 12);
static_assert(offsetof(LoadIn, machineId) == 16 && offsetof(LoadIn, machineIdLength) == 20);
static_assert(sizeof(IoctlBlock) == 28);
static_assert(offsetof(IoctlBlock, code) == 8 && offsetof(IoctlBlock, result) == 16);
static_assert(offsetof(IoctlBlock, length) == 20 && offsetof(IoctlBlock, data) == 24);
static_assert(sizeof(ReadIn) == 28);
static_assert(offsetof(ReadIn, async) == 12 && offsetof(ReadIn, length) == 16);
static_assert(offsetof(ReadIn, data) == 20 && offsetof(ReadIn, requestId) == 24);
static_assert(sizeof(WriteIn) == 192);
static_assert(offsetof(WriteIn, length) == 16 && offsetof(WriteIn, data) == 20);
static_assert(offsetof(WriteIn, deviceId) == 24 && offsetof(WriteIn, type) == 32);
static_assert(offsetof(WriteIn, param) == 48 && offsetof(WriteIn, mediaFlags) == 59);
static_assert(offsetof(WriteIn, typeFields) == 60);
static_assert(sizeof(AsyncEvent) == 184);
#endif

}  // namespace hv::core

// ---- entry points ----------------------------------------------------------
// Looked up by these plain names. Load and Unload are required to load, Open
// and Close to open (a plugin without them is loaded but never opened, so it
// never receives anything); the others are optional, and a missing one selects
// the fallback named below or disables the service. Results not described are
// ignored. hvinspect tells what the core makes of a library.
extern "C" {

// Called once on the core's main thread right after the library is opened.
// Fill *info; return 0 to load, anything else to refuse (the library is then
// closed without Unload).
__attribute__((visibility("default"))) int32_t Load(const hv::core::LoadIn* in, hv::core::PluginInfo* info);

// Called once, last, on the core's main thread (or on the thread that drops
// the core's last handle on the plugin). Every thread the core runs in the
// plugin has returned by then.
__attribute__((visibility("default"))) int32_t Unload(const hv::core::UnloadIn* in, hv::core::UnloadOut* out);

// Called once on the main thread after every plugin is loaded; OpenOut is not read.
__attribute__((visibility("default"))) int32_t Open(const hv::core::OpenIn* in, hv::core::OpenOut* out);

// Called once on the main thread at shutdown, after the core stopped dispatching
// events. Make the worker thread, the reader thread and any running search
// return. CloseOut is not read.
__attribute__((visibility("default"))) int32_t Close(const hv::core::CloseIn* in, hv::core::CloseOut* out);

// One event the plugin consumes, on the core's dispatcher thread, one at a
// time (the log plugin also gets log records from other threads while the core
// stops). The record is valid for the call; the payload beyond it only while
// the plugin keeps its reference. Return nonzero to keep the payload.
__attribute__((visibility("default"))) int32_t OnEvent(const hv::core::EventParms* event);

// One search request, on a thread of its own per request; several may run at
// once, concurrently with deliveries. Send stored results (flags kStored,
// requestId = the search id) through the callback from this same thread
// before returning; poll the cancel query (type kCancel, flags kCancelQuery)
// and stop when it answers kSearchCancelled (kQueryFailed: the core could
// not answer this time).
__attribute__((visibility("default"))) int32_t OnSearch(const hv::core::AsyncEvent* request);

// Without a search id: the plugin's reading loop on its reader thread; return
// once the plugin is closed. With one (no OnSearch exported): a search, as
// OnSearch. `out` is always null.
__attribute__((visibility("default"))) int32_t Read(const hv::core::ReadIn* in, void* out);

// Events when there is no OnEvent and PluginInfo.takesWrite is set; set
// out->kept as OnEvent's result.
__attribute__((visibility("default"))) int32_t Write(const hv::core::WriteIn* in, hv::core::WriteOut* out);

// One answer of the parent daemon addressed to this plugin: the whole packet,
// header included, on the core's I/O thread, valid only during the call. It
// may come as soon as Load has returned (an answer to a request sent from
// Load), before Open, and until Unload. Packets, routing and how to send
// requests: <hvcore/ipc.h>.
__attribute__((visibility("default"))) int32_t OnIpcResult(const char* packet, uint32_t length);

// kIoctlWorkerThread: the plugin's own long-running work, on a core thread made
//   for it; return once the plugin is closed.
// kIoctlConfig: a configuration event (type exactly kConfig) when there is no
//   OnEvent, on the dispatcher thread; set out->result nonzero to keep.
// kIoctlIpcResult: an IPC answer when there is no OnIpcResult; out is not read.
__attribute__((visibility("default"))) int32_t IOCTL(const hv::core::IoctlBlock* in, hv::core::IoctlBlock* out);

}  // extern "C"

#include <hvcore/services.h>
