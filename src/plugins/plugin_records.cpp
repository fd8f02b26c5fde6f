// The plugin set's "Module" and "Plugin" records of the configuration document;
// the configuration publisher's thread.
#include "plugins/plugin_records.h"

#include <string>

#include "xml/xml.h"

xmlNode* addModuleRecord(xmlNode& parent, int id, std::string_view name, std::string_view version) {
  xmlNode* module = parent.addNode("Module");
  module->addAttr("ID", std::to_string(id));
  // Cuts the name at its first '.', so "camsim.so" is published as "camsim"; a name without a '.'
  // is kept whole, because find returns npos and substr then takes the rest.
  module->addAttr("Name", std::string(name.substr(0, name.find('.'))));
  module->addAttr("Version", std::string(version));
  return module;
}

xmlNode* addPluginRecord(xmlNode& parent, int id, std::string_view fileName, int64_t loadMs, int64_t openMs,
                         int openCode, int logLevel) {
  xmlNode* plugin = parent.addNode("Plugin");
  plugin->addAttr("ID", std::to_string(id));
  plugin->addAttr("Filename", std::string(fileName));
  // Written as "1" for every record this function makes, whatever openCode says.
  plugin->addAttr("Opened", "1");
  plugin->addAttr("LoadTimeMs", std::to_string(loadMs));
  plugin->addAttr("OpenTimeMs", std::to_string(openMs));
  plugin->addAttr("OpenCode", std::to_string(openCode));
  plugin->addAttr("LogLevel", std::to_string(logLevel));
  // A fixed "-1" in each record; only LogLevel carries the caller's value.
  plugin->addAttr("LogLevelDefault", "-1");
  return plugin;
}
