// Preloaded into every target program that the cross build runs under
// qemu-user (through etc/ld.so.preload in the emulator's prefix folder), so
// that one target program can start another: a test running the core
// executable, say. Without binfmt_misc the host kernel cannot run a MIPS
// executable, so an exec of one becomes an exec of the emulator with the same
// arguments. The emulator's settings travel in QEMU_LD_PREFIX and
// QEMU_SET_ENV, which qemu passes on to its guest and so to every level below.
// Host programs (the shell of popen, say) never load this library.
// Built by tools/mipsel-sysroot.sh with QEMU_PATH set to the host emulator.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef QEMU_PATH
#define QEMU_PATH "/usr/bin/qemu-mipsel"
#endif

extern char** environ;

static int isTargetProgram(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  Elf32_Ehdr h;
  ssize_t n = read(fd, &h, sizeof h);
  close(fd);
  return n == (ssize_t)sizeof h && memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 &&
         h.e_ident[EI_CLASS] == ELFCLASS32 && h.e_ident[EI_DATA] == ELFDATA2LSB &&
         h.e_machine == EM_MIPS;
}

static size_t count(char* const v[]) {
  size_t n = 0;
  while (v && v[n]) n++;
  return n;
}

// qemu -0 argv[0] path argv[1..]; `out` has room for count(argv) + 5 and
// `resolved` for PATH_MAX bytes. The path is resolved here because a link
// such as /proc/self/exe means the emulator itself once qemu opens it.
static void emulatorArgs(char** out, char* resolved, const char* path, char* const argv[]) {
  size_t n = count(argv), k = 0;
  out[k++] = (char*)QEMU_PATH;
  out[k++] = (char*)"-0";
  out[k++] = n ? argv[0] : (char*)path;
  out[k++] = realpath(path, resolved) ? resolved : (char*)path;
  for (size_t i = 1; i < n; i++) out[k++] = argv[i];
  out[k] = NULL;
}

static int named(const char* entry, const char* name) {
  size_t len = strlen(name);
  return strncmp(entry, name, len) == 0 && entry[len] == '=';
}

// The emulator's settings always come from this process, even when the
// caller passes an environment of its own; the guest's library path (target
// folders) is not for the host emulator, QEMU_SET_ENV hands it back to the
// guest. `out` has room for count(envp) + 3.
static void emulatorEnv(char** out, char* const envp[]) {
  size_t k = 0;
  for (size_t i = 0; envp && envp[i]; i++) {
    const char* e = envp[i];
    if (named(e, "LD_LIBRARY_PATH") || named(e, "QEMU_LD_PREFIX") || named(e, "QEMU_SET_ENV"))
      continue;
    out[k++] = envp[i];
  }
  for (size_t i = 0; environ && environ[i]; i++)
    if (named(environ[i], "QEMU_LD_PREFIX") || named(environ[i], "QEMU_SET_ENV")) out[k++] = environ[i];
  out[k] = NULL;
}

typedef int (*ExecveFn)(const char*, char* const[], char* const[]);
typedef int (*SpawnFn)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                       const posix_spawnattr_t*, char* const[], char* const[]);

static ExecveFn realExecve(void) { return (ExecveFn)dlsym(RTLD_NEXT, "execve"); }

int execve(const char* path, char* const argv[], char* const envp[]) {
  if (!isTargetProgram(path)) return realExecve()(path, argv, envp);
  char* args[count(argv) + 5];
  char* env[count(envp) + 3];
  char resolved[PATH_MAX];
  emulatorArgs(args, resolved, path, argv);
  emulatorEnv(env, envp);
  return realExecve()(QEMU_PATH, args, env);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

// The PATH entry that holds an executable `file`, written to `buf`; NULL when
// none does, or when `file` names a path itself.
static const char* searchPath(const char* file, char* buf, size_t size) {
  if (strchr(file, '/')) return NULL;
  const char* p = getenv("PATH");
  if (!p) p = "/bin:/usr/bin";
  while (*p) {
    const char* end = strchr(p, ':');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len + strlen(file) + 2 <= size) {
      memcpy(buf, p, len);
      buf[len] = '/';
      strcpy(buf + len + 1, file);
      if (access(buf, X_OK) == 0) return buf;
    }
    p += len + (end ? 1 : 0);
  }
  return NULL;
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  char buf[4096];
  const char* found = searchPath(file, buf, sizeof buf);
  if (found && isTargetProgram(found)) return execve(found, argv, envp);
  if (strchr(file, '/')) return execve(file, argv, envp);
  typedef int (*Fn)(const char*, char* const[], char* const[]);
  return ((Fn)dlsym(RTLD_NEXT, "execvpe"))(file, argv, envp);
}

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

// execl, execlp, execle: collect the arguments, then as above.
#define COLLECT_ARGS(first, ap, argv)         \
  size_t n_ = 1;                              \
  va_start(ap, first);                        \
  while (va_arg(ap, char*)) n_++;             \
  va_end(ap);                                 \
  char* argv[n_ + 1];                         \
  va_start(ap, first);                        \
  argv[0] = (char*)(first);                   \
  for (size_t i_ = 1; i_ <= n_; i_++) argv[i_] = va_arg(ap, char*);

int execl(const char* path, const char* arg, ...) {
  va_list ap;
  COLLECT_ARGS(arg, ap, argv)
  va_end(ap);
  return execve(path, argv, environ);
}

int execlp(const char* file, const char* arg, ...) {
  va_list ap;
  COLLECT_ARGS(arg, ap, argv)
  va_end(ap);
  return execvpe(file, argv, environ);
}

int execle(const char* path, const char* arg, ...) {
  va_list ap;
  COLLECT_ARGS(arg, ap, argv)
  char* const* envp = va_arg(ap, char* const*);
  va_end(ap);
  return execve(path, argv, envp);
}

static int spawn(const char* name, pid_t* pid, const char* path,
                 const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                 char* const argv[], char* const envp[]) {
  SpawnFn real = (SpawnFn)dlsym(RTLD_NEXT, name);
  if (!isTargetProgram(path)) return real(pid, path, actions, attr, argv, envp);
  char* args[count(argv) + 5];
  char* env[count(envp) + 3];
  char resolved[PATH_MAX];
  emulatorArgs(args, resolved, path, argv);
  emulatorEnv(env, envp);
  return ((SpawnFn)dlsym(RTLD_NEXT, "posix_spawn"))(pid, QEMU_PATH, actions, attr, args, env);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return spawn("posix_spawn", pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  char buf[4096];
  const char* found = searchPath(file, buf, sizeof buf);
  return spawn("posix_spawnp", pid, found ? found : file, actions, attr, argv, envp);
}
