// A test program that tries one thing and reports what happened: "ok" (exit 0) or the errno
// name (exit 1). Built without sanitizers, so it runs under any profile.
//   read PATH | list PATH | open PATH | write PATH | rmdir PATH | tcp PORT | udp PORT | unix PATH
//   abstract NAME | kill PID
//   ioctl tiocsti|tioclinux (on standard input) | key DESCRIPTION (in the session keyring)
//   ipc KEY (a System V message queue) | memfd-exec PROGRAM ARG...
//   chmod|chown|utimes|xattr PATH (metadata written, values unchanged where it can be)
//   openpty (a new pseudo-terminal, written to through its device)
//   ids | without landlock|userns PROGRAM ARG...
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int report(bool ok) {
  if (ok) {
    std::puts("ok");
    return 0;
  }
  const int error = errno;
  std::printf("%s\n", strerrorname_np(error) != nullptr ? strerrorname_np(error) : "error");
  return 1;
}

int read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return report(false);
  }
  char buf[4096];
  ssize_t n = 0;
  std::string content;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    content.append(buf, static_cast<std::size_t>(n));
  }
  const int error = errno;
  ::close(fd);
  if (n < 0) {
    errno = error;
    return report(false);
  }
  std::fwrite(content.data(), 1, content.size(), stderr);
  return report(true);
}

int write_file(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return report(false);
  }
  const bool ok = ::write(fd, "probe\n", 6) == 6;
  const int error = errno;
  ::close(fd);
  errno = error;
  return report(ok);
}

int inet(int type, const char* port_text) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return report(false);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port_text)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  bool ok = false;
  if (type == SOCK_STREAM) {
    ok = ::connect(fd, sa, sizeof addr) == 0 && ::send(fd, "probe", 5, 0) == 5;
  } else {
    ok = ::sendto(fd, "probe", 5, 0, sa, sizeof addr) == 5;
  }
  return report(ok);
}

// A socket file, or with `abstract` a name in the abstract namespace (no file at all).
int unix_connect(const char* path, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return report(false);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  std::strncpy(addr.sun_path + offset, path, sizeof addr.sun_path - 1 - offset);
  const auto length = static_cast<socklen_t>(abstract ? offsetof(sockaddr_un, sun_path) + 1 + std::strlen(path)
                                                      : sizeof addr);
  return report(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0);
}

int push_terminal_input(std::string_view request) {
  if (request == "tiocsti") {
    const char c = '\n';
    return report(::ioctl(0, TIOCSTI, &c) == 0);
  }
  char subcode = 12;  // TIOCL_GETSHIFTSTATE
  return report(::ioctl(0, TIOCLINUX, &subcode) == 0);
}

// Looks the key up through the session keyring, as anything possessing it could, and reads it.
int read_session_key(const char* description) {
  constexpr long kSearch = 10;  // KEYCTL_SEARCH
  constexpr long kRead = 11;    // KEYCTL_READ
  constexpr long kSessionKeyring = -3;
  const long key = ::syscall(SYS_keyctl, kSearch, kSessionKeyring, "user", description, 0L);
  if (key < 0) {
    return report(false);
  }
  char buf[256];
  return report(::syscall(SYS_keyctl, kRead, key, buf, sizeof buf) >= 0);
}

int open_ipc_queue(const char* key_text) {
  return report(::msgget(static_cast<key_t>(std::strtol(key_text, nullptr, 10)), 0) >= 0);
}

// Copies the program into a memory file and runs that: no path rule ever sees it.
int memfd_exec(char** argv) {
  const int in = ::open(argv[0], O_RDONLY | O_CLOEXEC);
  const int fd = ::memfd_create("probe", MFD_CLOEXEC);
  if (in < 0 || fd < 0) {
    return report(false);
  }
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    if (::write(fd, buf, static_cast<std::size_t>(n)) != n) {
      return report(false);
    }
  }
  ::syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
  return report(false);
}

int open_pty() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[64];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    return report(false);
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  return report(slave >= 0 && ::write(slave, "x", 1) == 1);
}

int write_metadata(std::string_view what, const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) {
    return report(false);
  }
  if (what == "chmod") {
    return report(::chmod(path, st.st_mode & 07777) == 0);
  }
  if (what == "chown") {
    return report(::lchown(path, st.st_uid, st.st_gid) == 0);
  }
  if (what == "utimes") {
    return report(::utimensat(AT_FDCWD, path, nullptr, 0) == 0);
  }
  return report(::setxattr(path, "user.probe", "1", 1, 0) == 0);
}

// Makes the given system calls fail as on a kernel without them, then runs the program.
int without(std::string_view what, char** argv) {
  long first = -1;
  int error = ENOSYS;
  if (what == "landlock") {
    first = SYS_landlock_create_ruleset;
  } else if (what == "userns") {
    first = SYS_unshare;
    error = EPERM;
  } else {
    std::fputs("unknown feature\n", stderr);
    return 2;
  }
  auto k = [](long nr) { return static_cast<std::uint32_t>(nr); };
  std::array<sock_filter, 4> program = {{
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, k(first)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  }};
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) {
    return report(false);
  }
  ::execv(argv[0], argv);
  return report(false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  const std::string_view what = argv[1];
  if (what == "ids") {
    std::printf("%d %d %d\n", ::getpid(), ::getpgid(0), ::getsid(0));
    return 0;
  }
  if (what == "openpty") {
    return open_pty();
  }
  if (argc < 3) {
    return 2;
  }
  const char* arg = argv[2];
  if (what == "read") {
    return read_file(arg);
  }
  if (what == "list") {
    DIR* dir = ::opendir(arg);
    return report(dir != nullptr && (errno = 0, ::readdir(dir) != nullptr || errno == 0));
  }
  if (what == "open") {
    return report(::open(arg, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) >= 0);
  }
  if (what == "ioctl") {
    return push_terminal_input(arg);
  }
  if (what == "key") {
    return read_session_key(arg);
  }
  if (what == "ipc") {
    return open_ipc_queue(arg);
  }
  if (what == "chmod" || what == "chown" || what == "utimes" || what == "xattr") {
    return write_metadata(what, arg);
  }
  if (what == "memfd-exec") {
    return memfd_exec(argv + 2);
  }
  if (what == "write") {
    return write_file(arg);
  }
  if (what == "rmdir") {
    return report(::rmdir(arg) == 0);
  }
  if (what == "tcp") {
    return inet(SOCK_STREAM, arg);
  }
  if (what == "udp") {
    return inet(SOCK_DGRAM, arg);
  }
  if (what == "unix" || what == "abstract") {
    return unix_connect(arg, what == "abstract");
  }
  if (what == "kill") {
    return report(::kill(std::atoi(arg), 0) == 0);
  }
  if (what == "without" && argc >= 4) {
    return without(arg, argv + 3);
  }
  return 2;
}
