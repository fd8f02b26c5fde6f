// The exported reference operations on counted payload blocks. Taking and
// giving back a reference is two atomic additions; the last release touches
// the search registry only while some search result is pending. In checked
// mode both go through the holder record, which refuses what it does not
// allow before the block is touched; outside it, what the block's own count
// shows of a retired block is refused (events/payload_block.h).
#include <cxxabi.h>

#include <string>

#include <hvcore/memstats.h>

#include "core/counters.h"
#include "core/dvrcore.h"
#include "core/sanitizers.h"
#include "events/checked_refs.h"
#include "events/payload_block.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"

using namespace hv::core;

namespace {

std::string blockText(const checked::BlockView& b) {
  if (!b.known) return "no block the core made or freed lately";
  std::string text = fmt::format("block of {} bytes, {} event from {:02x}{}", b.blockSize, typeName(b.type),
                                 b.sender, b.searchResult ? " (a search result)" : "");
  if (b.freed) return fmt::format("{}, freed {} ms ago", text, b.ageNs / 1'000'000);
  text += fmt::format(", {} ms old, held by ", b.ageNs / 1'000'000);
  if (b.holders.empty()) text += "nobody";
  const char* separator = "";
  for (const auto& [id, refs] : b.holders) {
    text += fmt::format("{}{} {}", separator, pluginLabel(id), refs);
    separator = ", ";
  }
  return text;
}

// Releases refused to the core itself or to a plugin no longer listed.
const ReportLimit unlistedRefusals;

// Limited per plugin as its other fault lines are: a plugin that gives every
// frame back twice repeats this at the frame rate. The record keeps them all.
[[gnu::noinline, gnu::cold]] HV_CATCHES_THREAD_END void reportRefusal(const DvrCore& core,
                                                                      const checked::Refusal& r,
                                                                      const char* payload) {
  bump(pluginRefusedReleases[r.pluginId & 0xFFu]);
  try {
    const auto plugin = r.pluginId != 0 ? pluginFor(core, r.pluginId) : nullptr;
    uint32_t notShown = 0;
    if (!(plugin ? plugin->refusalReports() : unlistedRefusals).admit(notShown)) return;
    std::string text = fmt::format("checked: {} {} refused ({}): {} at {}", pluginLabel(r.pluginId),
                                   r.take ? std::string_view("incRef") : viaName(r.via), r.why,
                                   blockText(r.block), static_cast<const void*>(payload));
    if (notShown != 0) text += fmt::format(" ({} more not shown)", notShown);
    logSev<Error>("{}", text);
  } catch (const abi::__forced_unwind&) {
    throw;  // the log plugin, called here while the core stops, ended the thread
  } catch (...) {
  }
}

// Counters below zero: plugins that gave back more references than they
// took. When a plugin's extra release came before another holder's, the
// block was freed under that holder, and the holder's own release (the
// core's, often) is the one refused: these name the culprit.
std::string overdrawn() {
  std::string names;
  int shown = 0;
  for (unsigned id = 0; id < 256 && shown < 3; ++id) {
    if (hvmem::stats.refs[id].load(std::memory_order_relaxed) <= kMostRefs) continue;
    names += fmt::format("{}{}", shown++ == 0 ? "" : ", ", pluginLabel(id));
  }
  return names;
}

// The block itself is not read again: a retired block leaves its wait as
// other blocks retire, and its memory is then no longer the core's.
[[gnu::noinline, gnu::cold]] HV_CATCHES_THREAD_END void reportRetired(const DvrCore& core, unsigned pluginId,
                                                                      bool take, RefVia via, const char* payload) {
  bump(pluginRefusedReleases[pluginId & 0xFFu]);
  try {
    const auto plugin = pluginId != 0 ? pluginFor(core, pluginId) : nullptr;
    uint32_t notShown = 0;
    if (!(plugin ? plugin->refusalReports() : unlistedRefusals).admit(notShown)) return;
    std::string text = fmt::format("{} {} refused: its block at {} was already freed ({})", pluginLabel(pluginId),
                                   take ? std::string_view("incRef") : viaName(via),
                                   static_cast<const void*>(payload),
                                   take ? "a reference taken after the last was given back" : "a second release?");
    if (const std::string names = overdrawn(); !names.empty()) {
      text += fmt::format("; gave back more references than they took: {}", names);
    }
    text += fmt::format("; {}=1 (hvparent --checked) names the holders", checked::kVariable);
    if (notShown != 0) text += fmt::format(" ({} more not shown)", notShown);
    logSev<Error>("{}", text);
  } catch (const abi::__forced_unwind&) {
    throw;  // the log plugin, called here while the core stops, ended the thread
  } catch (...) {
  }
}

}  // namespace

// The checked paths and the refusal reports stay out of line: their locals
// (a refusal's texts) would otherwise make every unchecked call save and
// restore registers and a stack frame it never uses.
namespace {

[[gnu::noinline]] void takeChecked(const DvrCore& core, const char* data, unsigned pluginId) {
  checked::Refusal refusal;
  if (!checked::take(data, pluginId, &refusal)) reportRefusal(core, refusal, data);
}

// True: it was the last reference.
[[gnu::noinline]] bool giveChecked(const DvrCore& core, const char* data, unsigned pluginId, RefVia via) {
  checked::Refusal refusal;
  switch (checked::give(data, pluginId, via, &refusal)) {
    case checked::Give::kRefused: reportRefusal(core, refusal, data); return false;
    case checked::Give::kGiven: return false;
    case checked::Give::kLast: return true;
  }
  return false;
}

}  // namespace

void DvrCore::incRef(const char* data, unsigned pluginId) {
  if (data == nullptr) return;
  if (checked::on()) [[unlikely]] return takeChecked(*this, data, pluginId);
  if (!takeRef(data, pluginId)) [[unlikely]] reportRetired(*this, pluginId, true, RefVia::kDirect, data);
}

int DvrCore::decRef(const char* data, unsigned pluginId) { return releaseRef(data, pluginId, RefVia::kDirect); }

int DvrCore::releaseRef(const char* data, unsigned pluginId, RefVia via) {
  if (data == nullptr) return 0;
  if (checked::on()) [[unlikely]] {
    if (!giveChecked(*this, data, pluginId, via)) return 0;
  } else {
    switch (giveRef(data, pluginId)) {
      case Give::kRefused: reportRetired(*this, pluginId, false, via, data); return 0;
      case Give::kGiven: return 0;
      case Give::kLast: break;
    }
  }
  uncountBlock(data);
  // Wake the search thread pacing on this payload before the memory goes back
  // to the allocator: once freed, the same address may be handed out for
  // another search's result and must not be mistaken for this one. A pending
  // result is counted before its block is queued, so with none counted this
  // block is nobody's pending result and the registry's locks are skipped.
  if (searchHandler.hasPendingResults()) searchHandler.releasePayload(data);
  retireBlock(data);
  return 0;
}
