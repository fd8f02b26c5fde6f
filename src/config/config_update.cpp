// Modules deltas: configuration events from plugins that change per-plugin log
// levels. Dispatcher thread, for every record it takes from the queue.
#include <string_view>

#include "config/log_settings.h"
#include "core/dvrcore.h"
#include "xml/xml.h"

using namespace hv::core;

namespace {

// A delta is recognised by two bounded searches before anything is parsed, so
// the many configuration events that are not deltas cost almost nothing.
constexpr uint32_t kShortestDelta = 22;
constexpr std::string_view kDeltaMark = "Delta=\"1\"";
constexpr std::size_t kDeltaWindowStart = 13;
constexpr std::size_t kDeltaWindowLength = 100;  // bytes 13..112
constexpr std::string_view kModulesTag = "<Modules";
constexpr std::size_t kModulesWindowLength = 40;  // bytes 0..39

bool isModulesDelta(std::string_view text) {
  return text.substr(kDeltaWindowStart, kDeltaWindowLength).find(kDeltaMark) != std::string_view::npos &&
         text.substr(0, kModulesWindowLength).find(kModulesTag) != std::string_view::npos;
}

}  // namespace

void DvrCore::updateConfig(const EventParms& e) {
  if (stopping.load()) return;
  if (e.deviceId == kNoDevice) return;  // the core's own document is never applied
  if (e.type != kConfig || (e.flags & kXmlPayload) == 0 || e.length < kShortestDelta) return;
  if (!isModulesDelta(std::string_view(e.data, e.length))) return;
  if (applyModuleSettings(e)) postConfig();
}

bool DvrCore::applyModuleSettings(const EventParms& e) {
  xmlDocument doc;
  try {
    doc.parse(std::string_view(e.data, e.length));
  } catch (const parse_error&) {
    return false;  // not well-formed: ignored, nothing has changed
  }
  return applyLogLevels(logLevels, doc);
}
