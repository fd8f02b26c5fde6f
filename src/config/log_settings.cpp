// The log-level rules of configuration documents. Main thread; the table is
// read lock-free by every thread that logs, one aligned word per slot.
#include "config/log_settings.h"

#include <charconv>
#include <optional>
#include <string_view>

#include <hvcore/event.h>

#include "xml/xml.h"

namespace {

constexpr int32_t kUnset = -1;
constexpr int32_t kHighest = 100;

// A decimal int32 as std::from_chars reads it: optional '-', at least one
// digit, anything after the digits ignored; nothing when absent, empty,
// without digits or out of range.
std::optional<int32_t> number(const xmlNode& node, std::string_view name) {
  const xmlAttribute* a = node.firstAttr(name);
  if (a == nullptr || a->value.empty()) return std::nullopt;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(a->value.data(), a->value.data() + a->value.size(), value);
  if (error != std::errc{}) return std::nullopt;
  return value;
}

// The slot an ID addresses. Plugin ids 0 and 1 are not addressable this way:
// the core's own slot is reached only through kCoreDocumentId.
std::optional<unsigned> slotOf(int32_t id) {
  if (id == hv::core::kCoreDocumentId) return 0u;
  const unsigned slot = hv::core::pluginIdOf(static_cast<uint32_t>(id));
  if (slot <= 1) return std::nullopt;
  return slot;
}

bool applyLogLevel(hv::core::LogLevelTable& levels, const xmlNode& plugin) {
  const std::optional<int32_t> id = number(plugin, "ID");
  if (!id) return false;
  const std::optional<unsigned> slot = slotOf(*id);
  if (!slot) return false;
  const std::optional<int32_t> level = number(plugin, "LogLevel");
  if (!level) return false;
  // The value read is compared, not the clamped one: a sender of 250 to a slot
  // at 100 sees the document republished and core.xml rewritten each time, and
  // may take that as the acknowledgement of its delta.
  if (levels[*slot].load(std::memory_order_relaxed) == *level) return false;
  const int32_t stored = *level < kUnset ? kUnset : *level > kHighest ? kHighest : *level;
  levels[*slot].store(stored, std::memory_order_relaxed);
  return true;
}

}  // namespace

bool hv::core::applyLogLevels(LogLevelTable& levels, const xmlNode& document) {
  bool changed = false;
  for (const xmlNode* module = document.findPath("hDVR/Modules/Module"); module != nullptr;
       module = module->nextSibling("Module")) {
    for (const xmlNode* plugin = module->firstNode("Plugin"); plugin != nullptr; plugin = plugin->nextSibling("Plugin")) {
      changed |= applyLogLevel(levels, *plugin);
    }
  }
  return changed;
}
