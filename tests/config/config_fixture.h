// A core of the test's own in a fresh working directory (where it reads and
// writes core.xml and product.xml), with plugin records to publish and the
// records it queues at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <hvcore/event.h>

#include "core/dvrcore.h"
#include "plugins/plugin.h"
#include "support/core_access.h"
#include "support/work_dir.h"

namespace hv::test {

// A plugin object that stands for a library in the configuration document
// only: nothing is loaded (the path does not exist), the fields the document
// shows are set by hand.
inline std::shared_ptr<Plugin> pluginRecord(const std::string& name, uint32_t identifier, int64_t loadNs = 0,
                                            int64_t openNs = 0, int32_t openCode = 0) {
  auto p = Plugin::CreateAndLoad("/nonexistent/" + name, &DvrCore::eventReceiver, "");
  p->info.identifier = identifier;
  p->loadTime = loadNs;
  p->openTime = openNs;
  p->openCode = openCode;
  p->loadCode = 0;
  p->error.clear();
  return p;
}

inline std::shared_ptr<Plugin> failedRecord(const std::string& name, int32_t loadCode, const std::string& error) {
  auto p = Plugin::CreateAndLoad("/nonexistent/" + name, &DvrCore::eventReceiver, "");
  p->loadCode = loadCode;
  p->error = error;
  return p;
}

class ConfigCore : public ::testing::Test {
protected:
  ConfigCore() { hv::core::setCore(&core); }
  ~ConfigCore() override {
    giveBackQueued(core);
    hv::core::setCore(nullptr);
  }

  // Every record queued so far, taken out; the caller gives back their
  // references (the destructor does for what it leaves queued).
  std::vector<hv::core::EventParms> takeQueued() { return hv::test::takeQueued(core); }
  // The texts of the queued records of one type, at one level for log
  // records; every queued record is given back.
  std::vector<std::string> queuedTexts(uint32_t type, int level = -1) {
    std::vector<std::string> texts;
    for (auto& q : drainTexts(core)) {
      if (q.type == type && (level < 0 || q.param == level)) texts.push_back(std::move(q.text));
    }
    return texts;
  }
  void setParent(const std::string& filename, const std::string& version) {
    hv::test::setParent(core, filename, version);
  }

  ScopedWorkDir workDir;
  DvrCore core{"/opt/hv/hvcore"};
};

}  // namespace hv::test
