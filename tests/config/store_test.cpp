// The configuration store on real files: what a load takes from the target and
// its companion, what a save leaves, and every failure text, with failures of
// the system calls injected where the file system cannot produce them.
#include <hvcore/config_store.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/store_seam.h"
#include "config/store_io.h"
#include "support/probe.h"

namespace fs = std::filesystem;
using hv::test::contents;
using hv::test::pendingOf;
using hv::test::put;
using hvcfg::detail::io;
using hvcfg::detail::kSystemIo;

namespace {

// The two documents differ only in the Throttling value, so a load's result shows which one it
// came from; both begin with the five-byte mark a save checks.
const std::string kOld = "<?xml?>\n<hDVR>\n\t<Memory ID=\"-2147483648\" Throttling=\"1\"/>\n</hDVR>\n";
const std::string kNew = "<?xml?>\n<hDVR>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n</hDVR>\n";

// The exception text of a call, or "no exception".
std::string thrown(const std::function<void()>& call) {
  // Only std::runtime_error is caught; any other exception leaves the helper and fails the test
  // that called it.
  try {
    call();
  } catch (const std::runtime_error& ex) {
    return ex.what();
  }
  return "no exception";
}

// Each test gets a fresh temporary directory, and `file` names core.xml inside it without creating
// it.
class Store : public ::testing::Test {
protected:
  probe::TempDir dir;
  fs::path file = dir.path() / "core.xml";
};

// ---- load ------------------------------------------------------------------

struct LoadCase {
  const char* name;
  std::optional<std::string> target;     // before the load; nothing: absent
  std::optional<std::string> companion;
  std::optional<std::string> result;     // the text returned; nothing: it throws `error`
  std::string error;                     // "@" stands for the target's path
  // The target's bytes after the load; nothing means it no longer exists.
  std::optional<std::string> targetAfter;
  // Whether the .pending companion still exists after the load.
  bool companionAfter;
};

// The companion wins only when it is a complete document. Otherwise the target is used and the
// companion removed. For example, PartialCompanionBesideTarget holds the first 30 bytes of kNew,
// so the load returns kOld and deletes the companion.
const LoadCase kLoadCases[] = {
    {"NeitherFile", {}, {}, {}, std::string("Failed to open @ - ") + std::strerror(ENOENT), {}, false},
    {"TargetOnly", kOld, {}, kOld, "", kOld, false},
    {"CompleteCompanionWithoutTarget", {}, kNew, kNew, "", kNew, false},
    {"CompleteCompanionBesideTarget", kOld, kNew, kNew, "", kNew, false},
    {"CompanionBesideMalformedTarget", "<?xml?>\n<hDVR>", kNew, kNew, "", kNew, false},
    {"NonXmlCompanionBesideTarget", kOld, "hDVR garbage", kOld, "", kOld, false},
    {"PartialCompanionBesideTarget", kOld, kNew.substr(0, 30), kOld, "", kOld, false},
    // The first bytes of a cut save parse too, but hold no element.
    {"DeclarationOnlyCompanion", kOld, "<?xml?>\n", kOld, "", kOld, false},
    {"EmptyCompanion", kOld, "", kOld, "", kOld, false},
    {"MalformedTarget", "<?xml?>\n<hDVR></hDVR", {}, {}, "expected >", "<?xml?>\n<hDVR></hDVR", false},
    {"FourByteTarget", "<?xm", {}, {}, "Failed - not xml content", "<?xm", false},
    {"EmptyTarget", "", {}, {}, "Failed - not xml content", "", false},
    // Only the target's failure is reported; the companion stays for a later look.
    {"BrokenCompanionAndMalformedTarget", "<?xml?><a", "<?xml?><b", {}, "expected element name", "<?xml?><a", true},
};

class Load : public Store, public ::testing::WithParamInterface<LoadCase> {};

// Sets up the files a case names, loads once, then checks the returned text or the error, and what
// remains on disk.
TEST_P(Load, TakesTheCompleteDocumentAndCleansUp) {
  const LoadCase& c = GetParam();
  if (c.target) put(file, *c.target);
  if (c.companion) put(pendingOf(file), *c.companion);

  std::optional<std::string> result;
  std::string error = "no exception";
  try {
    result = hvcfg::loadConfig(file.string());
  } catch (const std::runtime_error& ex) {
    error = ex.what();
  }

  if (c.result) {
    EXPECT_EQ(error, "no exception");
    EXPECT_EQ(result, c.result);
  } else {
    std::string expected = c.error;
    // Only the first '@' is replaced; rows that expect a result never reach this branch.
    if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, file.string());
    EXPECT_EQ(error, expected);
  }
  // contents() gives nothing for a missing file, so this one comparison also checks that the
  // target is absent when targetAfter is empty.
  EXPECT_EQ(contents(file), c.targetAfter);
  EXPECT_EQ(fs::exists(pendingOf(file)), c.companionAfter);
}

// The case name becomes the test name, so the names must stay unique and use only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, Load, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- save ------------------------------------------------------------------

TEST_F(Store, SaveReplacesTheTargetAndLeavesNoCompanion) {
  put(file, kOld);
  hvcfg::saveConfig(file.string(), kNew);
  EXPECT_EQ(contents(file), kNew);
  EXPECT_FALSE(fs::exists(pendingOf(file)));
  EXPECT_EQ(hvcfg::loadConfig(file.string()), kNew);
}

// The four-byte "<?xm" is refused before any file is made, while "<?xml" alone is stored, so
// nothing past the first five bytes is checked.
TEST_F(Store, SaveChecksOnlyTheFiveByteXmlMark) {
  EXPECT_EQ(thrown([&] { hvcfg::saveConfig(file.string(), "<?xm"); }), "Failed - not xml content");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(pendingOf(file)));

  hvcfg::saveConfig(file.string(), "<?xml");
  EXPECT_EQ(contents(file), "<?xml");
}

TEST_F(Store, OpaqueSaveStoresAnyBytesEmptyIncluded) {
  // The explicit length of 8 keeps the bytes after the leading NUL; a plain literal constructor
  // would stop at that NUL and give an empty string.
  const std::string binary("\0\x01\xff<?xml", 8);
  hvcfg::saveConfigOpaque(file.string(), binary);
  EXPECT_EQ(contents(file), binary);
  hvcfg::saveConfigOpaque(file.string(), "");
  EXPECT_EQ(contents(file), "");
  EXPECT_FALSE(fs::exists(pendingOf(file)));
}

TEST_F(Store, SavedFileHas0644LessTheUmask) {
  // With 022 the file gets 0644 & ~022 = 0644; with 077 it gets 0644 & ~077 = 0600.
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    fs::remove(file);
    // The umask is process-wide, so it is restored straight after the save and before any
    // assertion can end the loop early.
    const mode_t saved = ::umask(mask);
    hvcfg::saveConfig(file.string(), kNew);
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << std::oct << mask;
  }
}

// Root is not stopped by permission bits, so the companion is made impossible
// by the path itself.
TEST_F(Store, CompanionThatCannotBeCreatedFailsTheSaveAndKeepsTheTarget) {
  // `plain` is a regular file, so any path beneath it fails with ENOTDIR; this holds even for
  // root.
  const fs::path plain = dir.path() / "plain";
  put(plain, "a regular file");
  const fs::path under = plain / "core.xml";
  EXPECT_EQ(thrown([&] { hvcfg::saveConfig(under.string(), kNew); }),
            "Failed to open " + under.string() + ".pending - " + std::strerror(ENOTDIR));

  put(file, kOld);
  // A directory at the companion's path makes the write-open fail with EISDIR, and the old target
  // must remain untouched.
  fs::create_directory(pendingOf(file));
  EXPECT_EQ(thrown([&] { hvcfg::saveConfig(file.string(), kNew); }),
            "Failed to open " + pendingOf(file).string() + " - " + std::strerror(EISDIR));
  EXPECT_EQ(contents(file), kOld);
}

// ---- the calls the store makes ---------------------------------------------

// One line per call, as "name path-or-fd flags mode".
std::vector<std::string> trace;
// Successful opens minus closes; TearDown requires it to be back at zero.
int openFds = 0;

int tracedOpen(const char* path, int flags, mode_t mode) {
  trace.push_back(std::string("open ") + path + ((flags & O_DIRECTORY) != 0 ? " dir" : ""));
  const int fd = kSystemIo.open(path, flags, mode);
  // Only descriptors that actually opened are counted, so a failed open is not reported as a leak.
  if (fd >= 0) ++openFds;
  return fd;
}
int tracedClose(int fd) {
  trace.push_back("close");
  --openFds;
  return kSystemIo.close(fd);
}
ssize_t tracedWrite(int fd, const void* b, size_t n) {
  trace.push_back("write " + std::to_string(n));
  return kSystemIo.write(fd, b, n);
}
int tracedFsync(int fd) {
  trace.push_back("fsync");
  return kSystemIo.fsync(fd);
}
int tracedRename(const char* from, const char* to) {
  trace.push_back(std::string("rename ") + from + " " + to);
  return kSystemIo.rename(from, to);
}
int tracedUnlink(const char* path) {
  trace.push_back(std::string("unlink ") + path);
  return kSystemIo.unlink(path);
}

int lastOpenFlags = 0;
mode_t lastOpenMode = 0;
// Directory opens are skipped, so the recorded flags and mode are those of the companion's open.
int flagsOpen(const char* path, int flags, mode_t mode) {
  if ((flags & O_DIRECTORY) == 0) {
    lastOpenFlags = flags;
    lastOpenMode = mode;
  }
  return tracedOpen(path, flags, mode);
}

class StoreCalls : public Store {
protected:
  // Read and fstat stay as they were. The `scope` member is built before SetUp runs, so it saves
  // the original calls and restores them when the fixture goes.
  void SetUp() override {
    trace.clear();
    openFds = 0;
    io.open = tracedOpen;
    io.close = tracedClose;
    io.write = tracedWrite;
    io.fsync = tracedFsync;
    io.rename = tracedRename;
    io.unlink = tracedUnlink;
  }
  void TearDown() override { EXPECT_EQ(openFds, 0) << "descriptors left open"; }
  hv::test::StoreIoScope scope;
};

TEST_F(StoreCalls, SaveWritesSynchronouslyRenamesThenSyncsTheDirectory) {
  hvcfg::saveConfig(file.string(), kNew);
  const std::string companion = pendingOf(file).string();
  // The companion is closed before the rename, and the directory is synced after it, which makes
  // the rename itself durable.
  EXPECT_EQ(trace, (std::vector<std::string>{"open " + companion, "write " + std::to_string(kNew.size()), "close",
                                             "rename " + companion + " " + file.string(),
                                             "open " + dir.path().string() + " dir", "fsync", "close"}));

  lastOpenFlags = 0;
  io.open = flagsOpen;
  hvcfg::saveConfig(file.string(), kNew);
  const int wanted = O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC;
  // The mask includes O_ACCMODE and O_APPEND, so an open with O_RDWR or O_APPEND would not match
  // `wanted`.
  EXPECT_EQ(lastOpenFlags & (wanted | O_ACCMODE | O_APPEND), wanted);
  EXPECT_EQ(lastOpenMode, 0644u);
}

TEST_F(StoreCalls, RelativePathSyncsTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  hvcfg::saveConfig("core.xml", kNew);
  fs::current_path(cwd);
  // The calls are open, write, close, rename, then the directory open; with a bare file name that
  // directory is ".".
  EXPECT_EQ(trace.at(4), "open . dir");
  EXPECT_EQ(contents(file), kNew);
}

TEST_F(StoreCalls, RecoveryFromTheCompanionIsSyncedToo) {
  put(file, kOld);
  put(pendingOf(file), kNew);
  EXPECT_EQ(hvcfg::loadConfig(file.string()), kNew);
  ASSERT_GE(trace.size(), 3u);
  // The last three entries are the directory open, its fsync and its close.
  EXPECT_EQ(trace[trace.size() - 3], "open " + dir.path().string() + " dir");
  EXPECT_EQ(trace[trace.size() - 2], "fsync");
}

int refuseDirectory(const char* path, int flags, mode_t mode) {
  if ((flags & O_DIRECTORY) != 0) {
    errno = EACCES;
    return -1;
  }
  return tracedOpen(path, flags, mode);
}
int failFsync(int) {
  errno = EIO;
  return -1;
}

// Neither a refused directory open nor a failed directory fsync throws, and the new content is
// still in place.
TEST_F(StoreCalls, DirectorySyncFailureIsNotAnErrorOfTheSave) {
  io.open = refuseDirectory;
  hvcfg::saveConfig(file.string(), kOld);
  EXPECT_EQ(contents(file), kOld);
  io.open = tracedOpen;
  io.fsync = failFsync;
  hvcfg::saveConfig(file.string(), kNew);
  EXPECT_EQ(contents(file), kNew);
}

int failRename(const char*, const char*) {
  errno = EBUSY;
  return -1;
}

// A failed rename is not reported, so the complete companion stays beside the old target until the
// next load promotes it.
TEST_F(StoreCalls, FailedRenameIsSilentAndTheNextLoadFindsTheCompanion) {
  put(file, kOld);
  io.rename = failRename;
  hvcfg::saveConfig(file.string(), kNew);
  EXPECT_EQ(contents(file), kOld);
  EXPECT_EQ(contents(pendingOf(file)), kNew);
  io.rename = tracedRename;
  // With rename restored, the load can move the companion over the target.
  EXPECT_EQ(hvcfg::loadConfig(file.string()), kNew);
  EXPECT_EQ(contents(file), kNew);
}

// Failing calls: each row replaces one call and names the text it must give.
int failing = 0;  // the errno the replaced call fails with
// `failing` is set by the case's replace function before the call runs.
ssize_t failWrite(int, const void*, size_t) {
  errno = failing;
  return -1;
}
// A full disk: part of the buffer is written, then the next call fails.
ssize_t fillDisk(int fd, const void* b, size_t n) {
  // The static flag alternates. For the 66-byte kNew, the first call writes 33 bytes; the store
  // then writes the rest, that call fails with ENOSPC, and the flag is reset for later runs.
  static bool full = false;
  if (full) {
    full = false;
    errno = ENOSPC;
    return -1;
  }
  full = true;
  return kSystemIo.write(fd, b, n / 2);
}
int failFstat(int, struct stat*) {
  errno = failing;
  return -1;
}
ssize_t failRead(int, void*, size_t) {
  errno = failing;
  return -1;
}
// The file ends before its size: it shrank while being read.
ssize_t endEarly(int fd, void* b, size_t n) {
  // The first read gives one byte less than asked, and the next gives 0. The store sees end of
  // file before the size fstat reported and fails with ENODATA.
  static bool ended = false;
  if (ended) {
    ended = false;
    return 0;
  }
  ended = true;
  return kSystemIo.read(fd, b, n - 1);
}

struct FailCase {
  const char* name;
  std::function<void(hvcfg::detail::StoreIo&)> replace;
  // When false, the case loads a target that has no companion.
  bool save;            // else a load (without companion)
  std::string message;  // "@" stands for the file the store names
};

const FailCase kFailCases[] = {
    {"WriteFails", [](auto& s) { failing = EIO, s.write = failWrite; }, true,
     std::string("Failed to write @.pending - ") + std::strerror(EIO)},
    {"DiskFillsDuringTheWrite", [](auto& s) { s.write = fillDisk; }, true,
     std::string("Failed to write @.pending - ") + std::strerror(ENOSPC)},
    {"SizeUnknown", [](auto& s) { failing = EOVERFLOW, s.fstat = failFstat; }, false,
     std::string("Failed to get size of @ - ") + std::strerror(EOVERFLOW)},
    {"ReadFails", [](auto& s) { failing = EIO, s.read = failRead; }, false,
     std::string("Failed to read @ - ") + std::strerror(EIO)},
    {"FileEndsEarly", [](auto& s) { s.read = endEarly; }, false,
     std::string("Failed to read @ - ") + std::strerror(ENODATA)},
};

// Built on StoreCalls, so the traced calls are in place and each case replaces one of them.
class Failure : public StoreCalls, public ::testing::WithParamInterface<FailCase> {};

TEST_P(Failure, IsThrownWithTheFileAndErrorTextAndKeepsTheTarget) {
  const FailCase& c = GetParam();
  put(file, kOld);
  c.replace(io);
  std::string expected = c.message;
  // Every message contains an '@', so find never returns npos here.
  expected.replace(expected.find('@'), 1, file.string());
  if (c.save) {
    EXPECT_EQ(thrown([&] { hvcfg::saveConfig(file.string(), kNew); }), expected);
    // The real calls come back before the checks, so the follow-up load cannot run into the
    // injected failure.
    io = kSystemIo;
    EXPECT_EQ(contents(file), kOld);
    EXPECT_EQ(hvcfg::loadConfig(file.string()), kOld);  // and the incomplete companion is gone
    EXPECT_FALSE(fs::exists(pendingOf(file)));
  } else {
    EXPECT_EQ(thrown([&] { hvcfg::loadConfig(file.string()); }), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Failure, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A write or read that a signal interrupts, or that moves fewer bytes than
// asked without an error, is continued: the file is still whole.
ssize_t interruptedWrite(int fd, const void* b, size_t n) {
  // The counters are static and persist across calls. Odd calls fail with EINTR, and even calls
  // move at most 7 bytes, so the 66 bytes of kNew take 10 writes, each preceded by an EINTR.
  static int calls = 0;
  if (++calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return kSystemIo.write(fd, b, n < 7 ? n : 7);
}
ssize_t interruptedRead(int fd, void* b, size_t n) {
  static int calls = 0;
  if (++calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return kSystemIo.read(fd, b, n < 5 ? n : 5);
}

TEST_F(StoreCalls, InterruptedAndPartialTransfersAreContinued) {
  io.write = interruptedWrite;
  io.read = interruptedRead;
  hvcfg::saveConfig(file.string(), kNew);
  // Only write is restored, so the load below still reads through interruptedRead, 5 bytes at a
  // time.
  io.write = kSystemIo.write;
  EXPECT_EQ(contents(file), kNew);
  EXPECT_EQ(hvcfg::loadConfig(file.string()), kNew);
}

}  // namespace
