// hvcore plugin SDK: a plugin's own settings file.
//
// A plugin keeps its settings as the attributes of one element in "<Name>.xml"
// in the core's working directory, Name being the library's file name without
// directory and extension (so a copy of a plugin under another name reads its
// own file):
//     <?xml version="1.0"?>
//     <CamSimPI PluginId="49" FramesPerSecond="25"/>
// Ask for each setting with its default; when the file is missing or cannot be
// read, save() writes it with every default asked for, so that a user finds
// all settings there after the first run. Files go through the core's
// crash-safe store (<hvcore/config_store.h>), so this works only inside a
// running core (or hvinspect), like the store itself.
//
//   hv::core::Settings settings;                     // reads MyPI.xml
//   const unsigned fps = settings.number("FramesPerSecond", 25);
//   ... in Open (so that inspecting the library writes no file):
//   if (std::string error = settings.save(); !error.empty()) core.log(Warning, error);
//
// A Settings object belongs to one thread at a time.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <hvcore/config_store.h>
#include <hvcore/xml_reader.h>

namespace hv::core {

namespace {
// One per library (internal linkage): dladdr names the file that holds it.
const char settingsAnchor = 0;

// The file name of the library that includes this header, without directory
// and extension ("CamSimPI"); "plugin" when the loader cannot tell.
inline std::string libraryStem() {
  Dl_info info{};
  if (::dladdr(&settingsAnchor, &info) == 0 || info.dli_fname == nullptr) return "plugin";
  std::string_view name(info.dli_fname);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name.substr(0, name.find('.')));
}
}  // namespace

class Settings {
public:
  // Reads "<name>.xml"; a missing, unreadable or malformed file counts as
  // empty and is written by save().
  explicit Settings(std::string name = libraryStem()) : name_(std::move(name)), file_(name_ + ".xml") {
    try {
      if (auto doc = readXml(hvcfg::loadConfig(file_))) root_ = std::move(*doc);
      else missing_ = true;
    } catch (const std::exception&) {
      missing_ = true;
    }
  }

  // The attribute as an unsigned number (decimal, or hex with 0x), or
  // `fallback` when it is missing or not a number.
  uint64_t number(const char* name, uint64_t fallback) {
    const std::string* value = root_.find(name);
    if (value != nullptr && !value->empty()) {
      char* end = nullptr;
      const uint64_t n = std::strtoull(value->c_str(), &end, 0);
      if (*end == '\0' && (*value)[0] != '-') return n;
    }
    remember(name, std::to_string(fallback));
    return fallback;
  }
  // The attribute's text, or `fallback` when it is missing or empty.
  std::string text(const char* name, const std::string& fallback) {
    const std::string* value = root_.find(name);
    if (value != nullptr && !value->empty()) return *value;
    remember(name, fallback);
    return fallback;
  }
  // A yes/no setting: "1", "true" or "yes" (any other text is no).
  bool flag(const char* name, bool fallback) {
    const std::string* value = root_.find(name);
    if (value == nullptr || value->empty()) {
      remember(name, fallback ? "1" : "0");
      return fallback;
    }
    return *value == "1" || *value == "true" || *value == "yes";
  }

  // Writes the file with the defaults asked for when it was missing; the
  // store's error text when that failed, else empty.
  std::string save() {
    if (!missing_) return {};
    try {
      hvcfg::saveConfig(file_, "<?xml version=\"1.0\"?>\n<" + name_ + defaults_ + "/>\n");
      missing_ = false;
    } catch (const std::exception& ex) {
      return ex.what();
    }
    return {};
  }

  const std::string& file() const noexcept { return file_; }
  // The whole element, for settings in child elements.
  const XmlElement& element() const noexcept { return root_; }

private:
  void remember(const char* name, const std::string& value) {
    defaults_ += std::string(" ") + name + "=\"" + xmlEscape(value) + "\"";
  }

  std::string name_;
  std::string file_;
  XmlElement root_;
  std::string defaults_;
  bool missing_ = false;
};

}  // namespace hv::core
