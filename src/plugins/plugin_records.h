// The records of the plugin set in the core's configuration document: one
// "Module" element per module and one "Plugin" element per plugin file.
#pragma once

#include <cstdint>
#include <string_view>

struct xmlNode;

// Appends <Module ID Name Version/> to `parent`; Name is `name` up to its first '.'.
xmlNode* addModuleRecord(xmlNode& parent, int id, std::string_view name, std::string_view version);

// Appends <Plugin ID Filename Opened LoadTimeMs OpenTimeMs OpenCode LogLevel
// LogLevelDefault/> to `parent`.
xmlNode* addPluginRecord(xmlNode& parent, int id, std::string_view fileName, int64_t loadMs, int64_t openMs,
                         int openCode, int logLevel);
