// Power cuts during saves of a real core.xml. The store's calls are replaced so
// that a save stops dead at a chosen point: before or after any call takes
// effect, and inside the write after every possible number of bytes (the
// companion on disk then holds exactly those first bytes, or, as a torn write,
// those bytes and zeros up to the full length). The file system as it stands
// is the disk after the cut; then the power comes back and the file is loaded.
// Every load must give the complete old or the complete new document.
#include <hvcore/config_store.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "config/config_fixture.h"
#include "config/store_io.h"
#include "config/store_seam.h"
#include "support/core_access.h"
#include "xml/xml.h"

namespace fs = std::filesystem;
using hv::test::contents;
using hv::test::pendingOf;
using hv::test::put;
using hvcfg::detail::io;
using hvcfg::detail::kSystemIo;

namespace {

struct PowerCut {};

// Where the power goes: at the call with this index (counting the calls that
// touch the disk: open, write, fsync, rename, unlink, and the reads), before
// or after it takes effect; for a write, after `bytes` of it when set.
struct Cut {
  int call = -1;
  bool after = false;
  long bytes = -1;
  bool torn = false;
};

Cut cut;
int calls = 0;
bool powerOff = false;
std::vector<std::string> callNames;  // of the run in progress

[[noreturn]] void powerFails() {
  powerOff = true;
  throw PowerCut{};
}

// Counts a call and cuts before it when due; true when the cut comes after it.
bool enter(const char* name) {
  if (powerOff) ADD_FAILURE() << name << " after the power cut";
  callNames.push_back(name);
  const int index = calls++;
  if (index != cut.call) return false;
  if (!cut.after && cut.bytes < 0) powerFails();
  return true;
}

int cutOpen(const char* path, int flags, mode_t mode) {
  const bool due = enter((flags & O_DIRECTORY) != 0 ? "open(directory)" : "open");
  // What O_DSYNC makes durable is simply on the file system here, so the
  // flag would only cost time.
  const int fd = kSystemIo.open(path, flags & ~O_DSYNC, mode);
  if (due) {
    if (fd >= 0) kSystemIo.close(fd);
    powerFails();
  }
  return fd;
}

ssize_t cutWrite(int fd, const void* buffer, size_t length) {
  const bool due = enter("write");
  if (due && cut.bytes >= 0) {
    const size_t kept = std::min(static_cast<size_t>(cut.bytes), length);
    if (kept > 0) {
      EXPECT_EQ(kSystemIo.write(fd, buffer, kept), static_cast<ssize_t>(kept));
    }
    if (cut.torn) {
      const off_t end = ::lseek(fd, 0, SEEK_CUR) + static_cast<off_t>(length - kept);
      EXPECT_EQ(::ftruncate(fd, end), 0);
    }
    powerFails();
  }
  const ssize_t n = kSystemIo.write(fd, buffer, length);
  if (due) powerFails();
  return n;
}

int cutFsync(int fd) {
  const bool due = enter("fsync");
  const int result = kSystemIo.fsync(fd);
  if (due) powerFails();
  return result;
}

int cutRename(const char* from, const char* to) {
  const bool due = enter("rename");
  const int result = kSystemIo.rename(from, to);
  if (due) powerFails();
  return result;
}

int cutUnlink(const char* path) {
  const bool due = enter("unlink");
  const int result = kSystemIo.unlink(path);
  if (due) powerFails();
  return result;
}

int cutFstat(int fd, struct stat* st) {
  const bool due = enter("fstat");
  const int result = kSystemIo.fstat(fd, st);
  if (due) powerFails();
  return result;
}

ssize_t cutRead(int fd, void* buffer, size_t length) {
  const bool due = enter("read");
  const ssize_t n = kSystemIo.read(fd, buffer, length);
  if (due) powerFails();
  return n;
}

// Releasing a descriptor changes nothing on disk; it is no cut point, and it
// runs during unwinding after the cut.
int plainClose(int fd) { return kSystemIo.close(fd); }

void armCuts(const Cut& next) {
  cut = next;
  calls = 0;
  powerOff = false;
  callNames.clear();
  io = hvcfg::detail::StoreIo{cutOpen, cutRead, cutWrite, cutFstat, cutFsync, plainClose, cutRename, cutUnlink};
}

// Runs `operation` with the cut armed; true when the power failed.
template <class Operation>
bool runWithCut(const Cut& next, Operation&& operation) {
  armCuts(next);
  bool failed = false;
  try {
    operation();
  } catch (const PowerCut&) {
    failed = true;
  }
  io = kSystemIo;  // the power is back
  return failed;
}

// The calls an uncut run makes, by name.
template <class Operation>
std::vector<std::string> callsOf(Operation&& operation) {
  EXPECT_FALSE(runWithCut(Cut{}, operation));
  return callNames;
}

std::string compact(const std::string& text) {
  xmlDocument doc;
  doc.parse(text);
  return toXml(doc);
}

enum Outcome { kOldDoc, kNewDoc, kNewDocBlankLost, kNone, kOutcomes };
const char* const kOutcomeNames[] = {"old", "new", "new less final LFs", "none (no complete)"};

// One row of the outcome table: how often each outcome followed the cuts at one point.
struct Row {
  int cuts = 0;
  int outcomes[kOutcomes] = {};
};

class PowerCuts : public hv::test::ConfigCore {
protected:
  // A real core.xml: what the core saves with this many plugins, their log
  // levels and its throttling switch.
  std::string savedCoreXml(int plugins, int32_t level, bool throttling) {
    hv::test::clearPlugins(core);
    for (int i = 0; i < plugins; ++i) {
      const uint32_t id = static_cast<uint32_t>(i + 2) << 16;
      hv::test::addPlugin(core, hv::test::pluginRecord("Plugin" + std::to_string(i) + "PI.so", id, 3'000'000 + i,
                                                    1'000'000 * i, i % 3 == 0 ? -102 : 0));
      hv::test::setStoredLevel(core, i + 2, level);
    }
    hv::test::addFailedPlugin(core, hv::test::failedRecord("BrokenPI.so", 83, "cannot open shared object file"));
    hv::test::set(core, {.throttlingEnabled = throttling});
    core.postConfig();
    for (const auto& e : takeQueued()) core.decRef(e.data, 0);
    return *contents(DvrCore::conffn);
  }

  void SetUp() override {
    oldText = savedCoreXml(14, 25, true);
    newText = savedCoreXml(16, 50, false);
    ASSERT_GT(oldText.size(), 2000u);
    ASSERT_GT(newText.size(), 2000u);
    ASSERT_NE(compact(oldText), compact(newText));
    fs::remove(file);
    fs::remove(pendingOf(file));
  }

  // Loads after a cut and checks what the load gives and leaves.
  Outcome loadAfterCut(const std::string& where) {
    const bool completeOnDisk = contents(file) == oldText || contents(file) == newText ||
                                contents(pendingOf(file)) == newText;
    std::optional<std::string> text;
    std::string error;
    try {
      text = hvcfg::loadConfig(file.string());
    } catch (const std::runtime_error& ex) {
      error = ex.what();
    }
    if (!text) {
      EXPECT_FALSE(completeOnDisk) << where << ": load failed with a complete document on disk: " << error;
      return kNone;
    }
    EXPECT_FALSE(fs::exists(pendingOf(file))) << where << ": a companion stayed after the load";
    EXPECT_EQ(hvcfg::loadConfig(file.string()), *text) << where << ": a second load differs";
    if (*text == oldText) return kOldDoc;
    if (*text == newText) return kNewDoc;
    // A cut among the line feeds after the root element leaves the new
    // document whole, only its trailing blank lines missing (a torn write puts
    // NULs there, which the parser strips).
    const std::string written = text->substr(0, text->find_last_not_of('\0') + 1);
    const bool onlyBlankLost = newText.compare(0, written.size(), written) == 0 &&
                               newText.find_first_not_of('\n', written.size()) == std::string::npos;
    if (onlyBlankLost && compact(*text) == compact(newText)) return kNewDocBlankLost;
    ADD_FAILURE() << where << ": the load gave neither document:\n" << *text;
    return kNone;
  }

  // Cuts a save of the new document at every point, starting each time from
  // `start` (the old target, or nothing on a first save).
  void cutEverySave(const std::string& scenario, bool oldTarget, bool torn) {
    auto reset = [&] {
      fs::remove(pendingOf(file));
      if (oldTarget) {
        put(file, oldText);
      } else {
        fs::remove(file);
      }
    };
    auto save = [&] { hvcfg::saveConfig(file.string(), newText); };
    reset();
    const std::vector<std::string> steps = callsOf(save);
    ASSERT_EQ(steps, (std::vector<std::string>{"open", "write", "rename", "open(directory)", "fsync"}));

    for (int call = 0; call <= static_cast<int>(steps.size()); ++call) {
      const std::string name = call < static_cast<int>(steps.size()) ? steps[call] : "end";
      std::vector<Cut> cuts;
      if (name == "write") {
        for (long k = 0; k <= static_cast<long>(newText.size()); ++k) cuts.push_back({call, true, k, torn});
      } else if (name == "end") {
        cuts.push_back({-1, false, -1, false});  // the save completes
      } else {
        cuts.push_back({call, false, -1, false});
        cuts.push_back({call, true, -1, false});
      }
      for (const Cut& c : cuts) {
        reset();
        const bool failed = runWithCut(c, save);
        EXPECT_EQ(failed, name != "end");
        std::string point = name == "end"       ? "save completed"
                            : name == "write"   ? "write cut after every k of " + std::to_string(newText.size()) + " bytes"
                            : (c.after ? "after " : "before ") + name;
        Row& row = table[{scenario + (torn ? " (torn)" : ""), call * 2 + (c.after ? 1 : 0), point}];
        ++row.cuts;
        ++row.outcomes[loadAfterCut(scenario + ", " + point + (c.bytes >= 0 ? " k=" + std::to_string(c.bytes) : ""))];
        ++total;
      }
    }
  }

  hv::test::ScratchDir scratch;
  fs::path file = scratch.path() / "saved.xml";
  std::string oldText, newText;
  std::map<std::tuple<std::string, int, std::string>, Row> table;
  int total = 0;
};

TEST_F(PowerCuts, EveryCutLeavesTheOldOrTheNewDocument) {
  cutEverySave("old target", true, false);
  cutEverySave("old target", true, true);
  cutEverySave("first save", false, false);

  // A save interrupted before its rename leaves a complete companion; the
  // load that recovers it can itself be cut anywhere.
  auto interruptedSave = [&] {
    put(file, oldText);
    put(pendingOf(file), newText);
  };
  interruptedSave();
  auto load = [&] { hvcfg::loadConfig(file.string()); };
  const std::vector<std::string> steps = callsOf(load);
  for (int call = 0; call < static_cast<int>(steps.size()); ++call) {
    for (const bool after : {false, true}) {
      interruptedSave();
      EXPECT_TRUE(runWithCut({call, after, -1, false}, load));
      Row& row = table[{"recovering load", call * 2 + (after ? 1 : 0), (after ? "after " : "before ") + steps[call]}];
      ++row.cuts;
      const Outcome o = loadAfterCut("recovering load, call " + std::to_string(call));
      ++row.outcomes[o];
      EXPECT_EQ(o, kNewDoc);
      ++total;
    }
  }

  EXPECT_GE(total, 1000);
  std::printf("%d power cuts; documents of %zu (old) and %zu (new) bytes\n", total, oldText.size(), newText.size());
  std::printf("%-18s %-36s %6s", "scenario", "cut", "cuts");
  for (const char* name : kOutcomeNames) std::printf(" %20s", name);
  std::printf("\n");
  for (const auto& [key, row] : table) {
    std::printf("%-18s %-36s %6d", std::get<0>(key).c_str(), std::get<2>(key).c_str(), row.cuts);
    for (const int n : row.outcomes) std::printf(" %20d", n);
    std::printf("\n");
  }
}

}  // namespace
