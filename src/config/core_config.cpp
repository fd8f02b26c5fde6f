// The core's own configuration: read from product.xml and core.xml at
// start-up, published as a configuration event and saved as core.xml. Main
// thread (start-up, then the dispatcher).
#include <hvcore/config_store.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "config/log_settings.h"
#include "core/dvrcore.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_records.h"
#include "xml/xml.h"

using namespace hv::core;

namespace {

constexpr std::string_view kProductFile = "product.xml";

std::string attrText(const xmlNode& node, std::string_view name) {
  const xmlAttribute* a = node.firstAttr(name);
  return a != nullptr ? std::string(a->value) : std::string();
}

// Product identity from the first element's first Product child. Any problem
// leaves the identity as it was, without a message.
void loadProductIdentity(DvrCore& core) {
  try {
    const std::string text = hvcfg::loadConfig(kProductFile);
    xmlDocument doc;
    doc.parse(text);
    const xmlNode* first = doc.firstNode();
    const xmlNode* product = first != nullptr ? first->firstNode("Product") : nullptr;
    if (product == nullptr) return;
    core.productFamily = attrText(*product, "Family");
    core.productVersion = attrText(*product, "Version");
  } catch (const std::exception&) {
  }
}

// core.xml's saves, one at a time: each document is built, queued and saved
// under it, so that the file ends as the last update left the settings. The
// save's writes and syncs hold no other lock: a producer never waits on the
// disk.
Mutex configSaveMutex ACQUIRED_BEFORE(DvrCore::queueMutex, DvrCore::parentMutex);

int64_t wholeMs(int64_t ns) { return ns / 1'000'000; }  // truncated toward zero

// The ID a plugin's record carries: its plugin id times 65536, or the core's
// identifier when it has none.
int recordId(uint32_t identifier) {
  return identifier == kNoDevice ? kCoreDocumentId : static_cast<int>(identifier & 0xFF0000u);
}

int levelOf(const DvrCore& core, unsigned slot) { return core.logLevels[slot].load(std::memory_order_relaxed); }

// The published document; returns its Product element, which the saved file
// leaves out.
xmlNode* buildConfigDocument(const DvrCore& core, xmlDocument& doc) {
  doc.appendNode(doc.newDeclaration());
  xmlNode* root = doc.addNode("hDVR");

  xmlNode* memory = root->addNode("Memory");
  memory->addAttr("ID", std::to_string(kCoreDocumentId));
  memory->addAttr("Throttling", core.throttlingEnabled ? "1" : "0");

  int64_t totalLoadMs = 0;
  int64_t totalOpenMs = 0;
  for (const auto& p : core.plugins) {
    totalLoadMs += wholeMs(p->loadTime);
    totalOpenMs += wholeMs(p->openTime);
  }
  xmlNode* modules = root->addNode("Modules");
  modules->addAttr("TotalLoadTimeMs", std::to_string(totalLoadMs));
  modules->addAttr("TotalOpenTimeMs", std::to_string(totalOpenMs));

  xmlNode* coreModule = addModuleRecord(*modules, kCoreDocumentId, "Core", core.productVersion);
  addPluginRecord(*coreModule, kCoreDocumentId, std::filesystem::path(core.exePath).filename().string(), 0, 0, 0,
                  levelOf(core, 0));
  for (const auto& p : core.plugins) {
    addPluginRecord(*coreModule, recordId(p->info.identifier), p->name, wholeMs(p->loadTime), wholeMs(p->openTime),
                    p->openCode, levelOf(core, p->pluginId()));
  }
  const DvrCore::ParentIdentity parent = core.parentIdentity();
  if (!parent.version.empty()) {
    xmlNode* library = coreModule->addNode("Library");
    library->addAttr("Name", "halvod");
    library->addAttr("Filename", parent.filename);
    library->addAttr("Version", parent.version);
  }
  // Failed plugins are numbered from 1 in both of their records.
  int number = 1;
  for (const auto& p : core.failedPlugins) addPluginRecord(*coreModule, number++, p->name, 0, 0, p->loadCode, -1);
  number = 1;
  for (const auto& p : core.failedPlugins) addModuleRecord(*modules, number++, p->name, p->error);

  xmlNode* product = root->addNode("Product");
  product->addAttr("Family", core.productFamily);
  product->addAttr("Version", core.productVersion);
  return product;
}

}  // namespace

void DvrCore::loadConfig() {
  loadProductIdentity(*this);
  try {
    const std::string text = hvcfg::loadConfig(conffn);
    xmlDocument doc;
    doc.parse(text);
    if (const xmlNode* memory = doc.findPath("hDVR/Memory")) throttlingEnabled = memory->attr("Throttling", true);
    applyLogLevels(logLevels, doc);
  } catch (const std::exception& ex) {
    // Whatever was read before the failure stays in force.
    logSev<Error>("{}\nConfig defaulted", ex.what());
  }
}

void DvrCore::postConfig() {
  std::string failure;
  {
    LockGuard save(configSaveMutex);
    xmlDocument doc;
    xmlNode* product = buildConfigDocument(*this, doc);

    const std::string text = toXml(doc);
    EventParms e = makeEvent(kConfig, kLive | kXmlPayload, text.data(), static_cast<uint32_t>(text.size()));
    queueEvent(e);  // copies the text; queueMutex for the append only

    product->parent->removeNode(product);
    try {
      std::string file;
      // The indented form adds only tabs and line feeds to the compact one: a
      // few per element, which this margin covers for the core's document.
      file.reserve(text.size() + text.size() / 4);
      printNode(file, doc, 0, 0);
      hvcfg::saveConfig(conffn, file);
    } catch (const std::runtime_error& ex) {
      failure = ex.what();
    }
  }
  // Logged once the save lock is released; the event is queued regardless.
  if (!failure.empty()) logSev<Error>("{}", failure);
}
