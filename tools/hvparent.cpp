// hvparent: a stand-in for the parent daemon, for plugin authors and tests.
// It starts a core on one end of a socket pair, tells it who the parent is,
// prints the requests that plugins send, can answer them, and turns SIGINT
// and SIGTERM into a stop packet. Single-threaded: one poll loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <hvcore/ipc.h>

#include "sample.h"

using namespace hv::core;

namespace {

constexpr const char* kHelp = R"(Usage: hvparent [options] [--] <core> [arguments...]

Starts <core> the way its parent daemon does: with one end of a local stream
socket pair (AF_UNIX), whose descriptor number is added as the last argument
(so "hvparent build/hvcore" runs, say, "build/hvcore 4"). The core lives as
long as it has this socket: it stops when hvparent sends a stop packet or
goes away.

Options:
  --name TEXT      the parent's file name in the identity packet (default hvparent)
  --version TEXT   the parent's version in the identity packet (default )" HVPARENT_VERSION R"()
  --background     add "Background:true" to the identity: the core then
                   writes no console lines (critical ones still reach syslog)
  --no-identity    send no identity packet
  --echo           answer every request with itself (see Requests)
  --checked        start the core in checked mode (HVCORE_CHECKED=1): it
                   records who holds each event payload and refuses, naming
                   the plugin, releases that record does not allow
  --raw            print every read as it comes, without request boundaries
  --clip CAMERA FROM TO
                   ask ClipPI for a clip (see Clips); may be given more than once
  --clip-after SECONDS
                   when to send the --clip requests (default 30)
  -h, --help       this text

Requests. The core writes each plugin request to the parent unchanged, with no
framing of its own. hvparent takes each request to begin with the 16-byte
packet header of <hvcore/ipc.h>: packetLength (the whole request, header
included), replyTag, packetKind, userWord, each a 32-bit word in machine byte
order. It prints one line per request:
  hvparent: request <length> bytes: <the first 32 bytes in hex> ...
The core's own rule for the packets it reads applies: a header announcing
fewer than 16 or more than 65536 bytes is reported as
  hvparent: bad request length <length word>: <n> bytes dropped: <hex> ...
with everything buffered then, which is dropped; reading goes on with the
next bytes. So a damaged header never makes hvparent hold what follows. With
--raw no framing is assumed.

--echo sends each request back unchanged as a result packet. The core hands a
result to the plugin whose plugin id is in bits 20-27 of replyTag (offset 4),
so a plugin that puts ipcReplyTag(its plugin id) there gets its own request
back in OnIpcResult. Requests whose packetKind is 7 (identity) or 8 (stop)
are not echoed.

Clips. Each --clip is sent --clip-after seconds after the start, in order, as
a result packet to ClipPI (plugin id 0x37 in replyTag, packetKind 0x50494c43)
whose body is the text "CAMERA FROM TO". CAMERA: a camera index of RtspCamPI
(0, 1, ...) or a deviceId in hex (00350001); FROM and TO: now, -30s, -5m,
-500ms (before the request arrives), epoch milliseconds or a UTC time such as
2026-12-18T02:30:00Z. ClipPI writes the clip under its folder and says so.
For example: hvparent --clip 0 -30s now --clip-after 35 ./hvcore

Signals. The first SIGINT or SIGTERM sends a stop packet and the core shuts
down in order; a second one sends the core SIGTERM, a third SIGKILL. The core
runs in a process group of its own, so Ctrl-C in a terminal reaches it only
through hvparent.

Exit status: the core's own (128 + the signal number if a signal ended it);
127 if the core could not be started; 125 if hvparent itself failed.
)";

// Exit code for hvparent's own failures (socket pair, fork, poll); exitStatus also falls back to
// it when a wait status shows neither an exit nor a signal.
constexpr int kOwnFailure = 125;
// The child passes this to _exit when execv fails, so main reports it as the core's own exit
// status.
constexpr int kNotStarted = 127;
// hex() shows at most this many bytes, then " ...", so that one huge request still prints as one
// short line.
constexpr std::size_t kHexBytes = 32;

// Filled by parse. `command` points into main's argv rather than copying it, which is fine because
// argv lives as long as the process.
struct Options {
  std::string name = "hvparent";
  std::string version = HVPARENT_VERSION;
  bool background = false;
  bool identity = true;
  bool echo = false;
  bool raw = false;
  bool checked = false;
  std::vector<std::string> clips;  // "CAMERA FROM TO" texts for ClipPI
  // parse accepts only 0 to 86400 here, so the chrono arithmetic in main never overflows.
  int clipAfterSeconds = 30;
  std::vector<char*> command;  // the core and its arguments
};

// Self-pipe: onSignal writes one byte per signal into [1] and the poll loop reads [0]. main
// creates it with pipe2, nonblocking and close-on-exec, before any handler is installed, so the
// core never inherits it.
int signalPipe[2] = {-1, -1};

// write is async-signal-safe, unlike the stdio and string work in say(). Restoring errno keeps the
// interrupted code from seeing a value the handler's write left behind.
void onSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

// One line to standard output in one write, so that it never mixes with the
// core's lines on the same stream.
void say(const std::string& line) {
  // The whole line, prefix and newline included, is built first so that a single write normally
  // carries it. The loop only finishes partial writes, and on an error it drops the rest silently.
  const std::string text = "hvparent: " + line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Two lowercase digits per byte, separated by spaces. For example, bytes 0x10 0xff give "10 ff"; a
// 40-byte input shows its first 32 bytes followed by " ...".
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const std::size_t n = bytes.size() < kHexBytes ? bytes.size() : kHexBytes;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (i != 0) s += ' ';
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  if (bytes.size() > kHexBytes) s += " ...";
  return s;
}

// Sends all bytes to the core; false once it is gone.
bool sendAll(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would kill
  // hvparent. EINTR is retried, and a partial send continues from where it stopped.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The header is copied as raw bytes, so it goes out in machine byte order. packetLength counts the
// header too: a stop packet with an empty body is kIpcHeaderSize bytes long. userWord is always 0.
std::string packet(uint32_t kind, std::string_view body, uint32_t replyTag = 0) {
  const IpcHeader h{static_cast<uint32_t>(kIpcHeaderSize + body.size()), replyTag, kind, 0};
  std::string s(reinterpret_cast<const char*>(&h), sizeof h);
  s.append(body);
  return s;
}

// Options stop at the first word that does not start with '-', or right after "--"; everything
// from there on is the command. Returns false when an option lacks its value, when no command
// remains, or for --echo with --raw.
bool parse(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Consumes the next argument as this option's value by advancing i, so the outer loop skips
    // it; false when the option is the last word.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "--name") {
      if (!value(o.name)) return false;
    } else if (a == "--version") {
      if (!value(o.version)) return false;
    } else if (a == "--background") {
      o.background = true;
    } else if (a == "--no-identity") {
      o.identity = false;
    } else if (a == "--echo") {
      o.echo = true;
    } else if (a == "--raw") {
      o.raw = true;
    } else if (a == "--checked") {
      o.checked = true;
    } else if (a == "--clip") {
      // --clip needs three more words, joined with single spaces: "--clip 0 -30s now" becomes "0
      // -30s now".
      if (i + 3 >= argc) return false;
      o.clips.push_back(std::string(argv[i + 1]) + ' ' + argv[i + 2] + ' ' + argv[i + 3]);
      i += 3;
    } else if (a == "--clip-after") {
      std::string seconds;
      if (!value(seconds)) return false;
      char* end = nullptr;
      const long n = std::strtol(seconds.c_str(), &end, 10);
      // The end check rejects "", "35s" and "3.5", and the upper bound of one day keeps the cast
      // to int exact.
      if (end == seconds.c_str() || *end != '\0' || n < 0 || n > 86400) {
        std::fprintf(stderr, "hvparent: --clip-after needs seconds (0-86400), not %s\n", seconds.c_str());
        return false;
      }
      o.clipAfterSeconds = static_cast<int>(n);
    } else if (a == "--") {
      ++i;
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "hvparent: unknown option %s\n", argv[i]);
      return false;
    } else {
      break;
    }
  }
  // Reached both when options run out and after "--" with nothing following it.
  if (i >= argc) return false;
  if (o.echo && o.raw) {
    std::fputs("hvparent: --echo needs request boundaries, --raw has none\n", stderr);
    return false;
  }
  o.command.assign(argv + i, argv + argc);
  return true;
}

// The requests found in what the core wrote so far. `pending` keeps an
// incomplete one for the next read.
class Requests {
public:
  // Keeps a reference to the Options, so they must outlive this object; `core` is the socket that
  // echoes go back on.
  Requests(const Options& o, int core) : options_(o), core_(core) {}

  // `at` marks the bytes already handled, and they are erased once at the end rather than once per
  // request. Example: a 40-byte read holding a 24-byte request and then 16 header bytes announcing
  // 30 prints the first request, sees 16 < 30 bytes, breaks, and keeps those 16 bytes for the next
  // read.
  void take(std::string_view bytes) {
    if (options_.raw) {
      say("read " + std::to_string(bytes.size()) + " bytes: " + hex(bytes));
      return;
    }
    pending_.append(bytes);
    std::size_t at = 0;
    while (pending_.size() - at >= kIpcHeaderSize) {
      IpcHeader h;
      // memcpy instead of a cast, because pending_'s bytes carry no alignment guarantee for
      // IpcHeader.
      std::memcpy(&h, pending_.data() + at, sizeof h);
      // As the core does with the packets it reads: a length it could not
      // follow drops what is buffered, and reading goes on. Waiting for an
      // announced 4 GiB would keep every later request in memory, unprinted.
      if (h.packetLength < kIpcHeaderSize || h.packetLength > kIpcMaxPacket) {
        const std::string_view rest = std::string_view(pending_).substr(at);
        say("bad request length " + std::to_string(h.packetLength) + ": " + std::to_string(rest.size()) +
            " bytes dropped: " + hex(rest));
        // Everything after `at` goes, including any complete requests that followed the bad header
        // in this buffer.
        at = pending_.size();
        break;
      }
      // The rest of this request has not arrived yet; `at` stays at its header so it is parsed
      // again once more bytes are appended.
      if (pending_.size() - at < h.packetLength) break;
      one(std::string_view(pending_).substr(at, h.packetLength), h);
      at += h.packetLength;
    }
    pending_.erase(0, at);
  }

  // What is left when the core has gone.
  void finish() {
    // Called after the core has been reaped and the socket drained; bytes left here belong to a
    // request whose remainder will never come.
    if (!pending_.empty()) say("incomplete request, " + std::to_string(pending_.size()) + " bytes: " + hex(pending_));
    pending_.clear();
  }

private:
  // An echo resends the exact bytes, header and replyTag included, which is why the plugin named
  // in replyTag gets its own request back. Identity and stop kinds are skipped because, sent back,
  // they would reach the core as those packets rather than as results.
  void one(std::string_view request, const IpcHeader& h) {
    say("request " + std::to_string(request.size()) + " bytes: " + hex(request));
    if (!options_.echo) return;
    if (h.packetKind == kIpcKindIdentity || h.packetKind == kIpcKindStop) {
      say("not echoed: packetKind " + std::to_string(h.packetKind) + " is not a result");
    } else if (!sendAll(core_, request)) {
      say("not echoed: the core is gone");
    }
  }

  const Options& options_;
  int core_;
  std::string pending_;
};

// For example, a core killed by SIGKILL (9) gives 137, and one that exits with 3 gives 3.
int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kOwnFailure;
}

// Appends the descriptor number of the core's socket end: command "build/hvcore" with coreEnd 4
// runs "build/hvcore 4". `args` owns the strings that `argv` points into, so it must stay alive
// until execv. Returns the child's pid, or -1 if fork failed.
pid_t startCore(const Options& o, int coreEnd) {
  std::vector<std::string> args(o.command.begin(), o.command.end());
  args.push_back(std::to_string(coreEnd));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  // In the child: its own process group keeps a terminal's Ctrl-C from reaching it directly.
  // Clearing FD_CLOEXEC on coreEnd lets that descriptor survive exec, while hvparent's end and the
  // signal pipe, both created close-on-exec, close.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::fcntl(coreEnd, F_SETFD, 0);  // the only descriptor of ours the core keeps
    // Checked mode reaches the core only through this environment variable, set in the child so
    // that hvparent's own environment stays unchanged.
    if (o.checked) ::setenv("HVCORE_CHECKED", "1", 1);
    ::execv(argv[0], argv.data());
    // execv returns only on failure. _exit, unlike exit, skips flushing stdio buffers copied from
    // the parent, so nothing of hvparent's is printed twice.
    std::fprintf(stderr, "hvparent: cannot start %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(kNotStarted);
  }
  if (pid > 0) ::setpgid(pid, pid);  // either side may win the race; both set the same group
  return pid;
}

}  // namespace

// Order matters: the handlers are installed before the fork so that an early SIGCHLD still reaches
// the pipe; the core's end is closed before the loop, so that the core's exit leaves the socket
// without a writer; the identity goes first, ahead of any other packet.
int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fputs("Usage: hvparent [options] [--] <core> [arguments...]   (hvparent --help explains)\n", stderr);
    return 2;
  }

  // pair[0] stays here; pair[1] goes to the core.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
      ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("hvparent: socketpair");
    return kOwnFailure;
  }
  // SIGCHLD is routed through the pipe too, so reaping happens in the loop. SA_RESTART resumes
  // most interrupted calls, and the loop still handles EINTR where a call is not restarted.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGCHLD}) ::sigaction(s, &sa, nullptr);

  const int core = pair[0];
  const pid_t pid = startCore(o, pair[1]);
  if (pid < 0) {
    std::perror("hvparent: fork");
    return kOwnFailure;
  }
  ::close(pair[1]);
  say("started " + std::string(o.command[0]) + " (pid " + std::to_string(pid) + ") on descriptor " +
      std::to_string(pair[1]));

  // The body is name, NUL, version, then optionally NUL and "Background:true". The explicit length
  // 16 is needed because the literal begins with a NUL and would otherwise be read as empty. A
  // failed send is ignored here; the loop sees the closed socket.
  if (o.identity) {
    std::string body = o.name + '\0' + o.version;
    if (o.background) body += std::string("\0Background:true", 16);
    sendAll(core, packet(kIpcKindIdentity, body));
  }

  Requests requests(o, core);
  // One read never exceeds the largest packet that take() accepts.
  std::vector<char> buffer(kIpcMaxPacket);
  // The clip requests wait until the core has recorded what they ask for.
  const auto clipsDue = std::chrono::steady_clock::now() + std::chrono::seconds(o.clipAfterSeconds);
  // With no clips there is nothing to time, so poll can wait with no timeout.
  bool clipsSent = o.clips.empty();
  // Counts SIGINT and SIGTERM together: the first sends a stop packet, the second SIGTERM, and
  // every later one SIGKILL.
  int stopsAsked = 0;
  int status = 0;
  bool reaped = false;
  bool open = true;  // the core's end of the pipe is still open
  // Until the core has ended: signals are still forwarded after it closed
  // the pipe, in case it hangs on its way out.
  while (!reaped) {
    // A negative fd makes poll ignore that entry, so a socket already at end of file does not wake
    // the loop over and over while it waits for SIGCHLD.
    pollfd fds[2] = {{open ? core : -1, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    // -1 waits indefinitely. While clips are pending it is the milliseconds left until they are
    // due, or 0 once past: with --clip-after 30, at 12.5 s it is 17500.
    int timeout = -1;
    if (!clipsSent && open) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(clipsDue - std::chrono::steady_clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int ready = ::poll(fds, 2, timeout);
    // Checked before the poll result, so clips still go out after an interrupted poll. If the
    // socket closed before they were due, they are never sent.
    if (!clipsSent && open && std::chrono::steady_clock::now() >= clipsDue) {
      clipsSent = true;
      for (const std::string& clip : o.clips) {
        say("clip request \"" + clip + "\" to ClipPI");
        if (!sendAll(core, packet(sample::kClipRequestKind, clip, ipcReplyTag(sample::kClipPluginId))))
          say("the core is gone");
      }
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("hvparent: poll");
      return kOwnFailure;
    }
    if (fds[1].revents & POLLIN) {
      unsigned char signo;
      // The pipe is nonblocking, so this drains every queued byte and stops with -1 once the pipe
      // is empty. Several signals can be waiting at once.
      while (::read(signalPipe[0], &signo, 1) == 1) {
        if (signo == SIGCHLD) {
          // WNOHANG keeps extra SIGCHLD bytes harmless; `status` is only meaningful once `reaped`
          // is set.
          if (::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
          continue;
        }
        // Only SIGINT, SIGTERM and SIGCHLD have this handler, so any other byte is one of the
        // first two.
        const char* name = signo == SIGINT ? "SIGINT" : "SIGTERM";
        ++stopsAsked;
        if (stopsAsked == 1) {
          say(std::string(name) + ": sending the core a stop packet");
          if (!sendAll(core, packet(kIpcKindStop, {}))) say("the core is gone");
        } else {
          say(std::string(name) + " again: sending the core " + (stopsAsked == 2 ? "SIGTERM" : "SIGKILL"));
          ::kill(pid, stopsAsked == 2 ? SIGTERM : SIGKILL);
        }
      }
    }
    // POLLHUP and POLLERR lead to recv as well, which then reports end of file or the error and
    // closes `open`.
    if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(core, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        requests.take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        open = false;
      }
    }
  }
  // The core has ended: whatever it wrote last is still in the socket.
  ssize_t n;
  // MSG_DONTWAIT makes an empty socket end this loop instead of blocking it.
  while (open && (n = ::recv(core, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
    requests.take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  requests.finish();
  ::close(core);
  // `status` is only set once waitpid has reaped the core, which is the only way out of the loop
  // above.
  const int code = exitStatus(status);
  say("core exited with status " + std::to_string(code));
  return code;
}
