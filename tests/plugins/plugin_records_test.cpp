// The plugin records of the configuration document.
#include "plugins/plugin_records.h"

#include <gtest/gtest.h>

#include <climits>

#include "xml/xml.h"

namespace {

// Plugin records nest inside their module record, with the attributes in a fixed order; INT_MIN is
// written out as a number, and the module name loses its ".plugin.so" suffix, "Broken.plugin.so"
// becoming "Broken".
TEST(PluginRecords, ModuleAndPluginElementsWithTheirAttributesInOrder) {
  xmlDocument doc;
  xmlNode* root = doc.addNode("Modules");
  xmlNode* core = addModuleRecord(*root, INT_MIN, "Core", "26.0.1.0");
  addPluginRecord(*core, INT_MIN, "hvcore", 0, 0, 0, -1);
  // The arguments after the file name come out as LoadTimeMs 1234, OpenTimeMs -5, OpenCode -102
  // and LogLevel 50, and Opened and LogLevelDefault are not among them.
  addPluginRecord(*core, 6 * 65536, "CamPI.so", 1234, -5, -102, 50);
  addModuleRecord(*root, 1, "Broken.plugin.so", "load code -5");
  EXPECT_EQ(toXml(doc),
            "<Modules>"
            "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"26.0.1.0\">"
            "<Plugin ID=\"-2147483648\" Filename=\"hvcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>"
            "<Plugin ID=\"393216\" Filename=\"CamPI.so\" Opened=\"1\" LoadTimeMs=\"1234\" OpenTimeMs=\"-5\" "
            "OpenCode=\"-102\" LogLevel=\"50\" LogLevelDefault=\"-1\"/>"
            "</Module>"
            "<Module ID=\"1\" Name=\"Broken\" Version=\"load code -5\"/>"
            "</Modules>");
}

}  // namespace
