// The crash-safe configuration-file store: saves through a ".pending"
// companion and a rename, loads preferring a complete companion. Any thread;
// no state is kept between calls.
#include <hvcore/config_store.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/store_io.h"
#include "xml/xml.h"

namespace hvcfg::detail {

namespace {
int openFile(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
}  // namespace

const StoreIo kSystemIo = {openFile, ::read, ::write, ::fstat, ::fsync, ::close, ::rename, ::unlink};
StoreIo io = kSystemIo;

}  // namespace hvcfg::detail

using hvcfg::detail::io;

namespace {

constexpr std::string_view kCompanionSuffix = ".pending";
constexpr std::string_view kXmlStart = "<?xml";

std::runtime_error failure(std::string_view what, const std::string& file, int error) {
  std::string text(what);
  text += file;
  text += " - ";
  text += std::strerror(error);
  return std::runtime_error(text);
}

std::runtime_error notXml() { return std::runtime_error("Failed - not xml content"); }

bool isXml(std::string_view text) { return text.substr(0, kXmlStart.size()) == kXmlStart; }

// Closes on every way out; an explicit close() comes first where the order
// of close and rename matters.
class Descriptor {
public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const noexcept { return fd_; }
  void close() noexcept {
    if (fd_ >= 0) io.close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

// Makes a rename in the file's directory durable: without it a power cut can
// bring back the old name even though the new content is on disk. A directory
// that cannot be synced costs durability only, so it is not an error.
void syncDirectory(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  Descriptor fd(io.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() >= 0) io.fsync(fd.get());
}

// One write call for the whole buffer in practice; the loop only continues a
// write that a signal or a full disk cut short, so that the error reported is
// the real one.
void writeAll(const Descriptor& fd, std::string_view data, const std::string& file) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = io.write(fd.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      throw failure("Failed to write ", file, n == 0 ? ENOSPC : errno);
    }
  }
}

// The companion's text when it holds a complete document. A save cut short
// leaves a prefix of its text. Of a document with one root element only two
// prefixes parse: the whole document and the declaration alone, so a
// companion without any element is taken as cut short too.
std::optional<std::string> completeCompanion(const std::string& companion) {
  try {
    std::string text = hvcfg::detail::readWholeFile(companion);
    if (!isXml(text)) return std::nullopt;
    xmlDocument doc;
    doc.parse(text);
    if (doc.firstNode() == nullptr) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;  // no usable companion: the usual case
  }
}

}  // namespace

std::string hvcfg::detail::readWholeFile(std::string_view path) {
  const std::string file(path);
  Descriptor fd(io.open(file.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) throw failure("Failed to open ", file, errno);
  struct stat status {};
  if (io.fstat(fd.get(), &status) != 0) throw failure("Failed to get size of ", file, errno);
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = io.read(fd.get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A file that ends before its size: it shrank while being read.
      throw failure("Failed to read ", file, n == 0 ? ENODATA : errno);
    }
  }
  return text;
}

std::string hvcfg::loadConfig(std::string_view path) {
  const std::string target(path);
  const std::string companion = target + std::string(kCompanionSuffix);

  if (std::optional<std::string> text = completeCompanion(companion)) {
    // A failed rename leaves the companion to be found again next time.
    io.rename(companion.c_str(), target.c_str());
    syncDirectory(target);
    return std::move(*text);
  }

  std::string text = detail::readWholeFile(target);
  if (!isXml(text)) throw notXml();
  try {
    xmlDocument doc;
    doc.parse(text);
  } catch (const parse_error& ex) {
    throw std::runtime_error(ex.what());
  }
  io.unlink(companion.c_str());  // stale when present: it failed the test above
  return text;
}

void hvcfg::saveConfig(std::string_view path, std::string_view xml) {
  if (!isXml(xml)) throw notXml();
  saveConfigOpaque(path, xml);
}

void hvcfg::saveConfigOpaque(std::string_view path, std::string_view data) {
  const std::string target(path);
  const std::string companion = target + std::string(kCompanionSuffix);

  // O_DSYNC: the bytes are on storage before the rename can make them the file.
  Descriptor fd(io.open(companion.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw failure("Failed to open ", companion, errno);
  writeAll(fd, data, companion);  // on failure the incomplete companion stays; the target is untouched
  fd.close();

  // A failed rename is not reported: the new content stays in the companion,
  // where the next load finds it.
  io.rename(companion.c_str(), target.c_str());
  syncDirectory(target);
}
