/*
 * Builds a classic BPF program and installs it as the calling thread's seccomp filter. Small
 * blocks of instructions are built first and then appended behind a jump that skips them, so
 * filter_program reads as nested conditions. The checks share one accumulator: the architecture is
 * tested first, then the call number is loaded and compared, and a block that loads an argument
 * reloads the number before it ends. A call that no check returns for is allowed.
 */
#include "platform/sandbox/seccomp.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvel::platform::sandbox {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
constexpr bool kHasCompat = true;  // i386 programs, with their own numbers
constexpr std::uint32_t kCompatArch = AUDIT_ARCH_I386;
constexpr std::uint32_t kCompatIoctl = 54;
// x32 calls report the same audit architecture as x86-64, so this bit in the call number is what
// tells them apart.
constexpr std::uint32_t kX32Bit = 0x40000000;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
constexpr bool kHasCompat = false;
constexpr std::uint32_t kCompatArch = 0;
constexpr std::uint32_t kCompatIoctl = 0;
#else
#error "the sandbox tool knows the system call ABI of x86-64 and arm64 only"
#endif

constexpr std::uint32_t kMfdNoexecSeal = 0x0008U;  // Linux 6.3; Debian 12's headers lack it

// A classic BPF program built from straight-line checks. Jumps only go forward, over blocks
// whose length is known when they are added.
class Program {
 public:
  void load_arch() { add(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)); }
  void load_nr() { add(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  // The low 32 bits: the kernel reads ioctl requests, socket domains and memfd flags as ints.
  void load_arg(std::size_t i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr std::size_t kLow = 0;
#else
    constexpr std::size_t kLow = 4;
#endif
    // An argument takes eight bytes and args starts at offset 16, so argument 1 is read at 24 on a
    // little-endian machine.
    add(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i + kLow));
  }
  void ret(std::uint32_t action) { add(BPF_RET | BPF_K, action); }
  void return_if(std::uint32_t value, std::uint32_t action) {
    jump(BPF_JEQ, value, 0, 1);
    ret(action);
  }
  void return_unless_bits(std::uint32_t bits, std::uint32_t action) {
    // BPF_JSET holds as soon as one of the bits is set, so a mask of several bits would not demand
    // them all.
    jump(BPF_JSET, bits, 1, 0);
    ret(action);
  }
  // Runs `block` when the accumulator equals `value`; the block must leave the number loaded.
  void on(std::uint32_t value, const Program& block) {
    jump(BPF_JEQ, value, 0, block.length());
    append(block);
  }
  // Runs `block` unless the accumulator equals `value`.
  void unless(std::uint32_t value, const Program& block) {
    jump(BPF_JEQ, value, block.length(), 0);
    append(block);
  }
  void on_at_least(std::uint32_t value, const Program& block) {
    jump(BPF_JGE, value, 0, block.length());
    append(block);
  }
  void append(const Program& block) { code_.insert(code_.end(), block.code_.begin(), block.code_.end()); }

  [[nodiscard]] std::vector<sock_filter>& code() { return code_; }

 private:
  // Jump offsets are single bytes, so a block passed to on, unless or on_at_least must stay within
  // 255 instructions.
  [[nodiscard]] std::uint8_t length() const { return static_cast<std::uint8_t>(code_.size()); }
  void add(std::uint16_t op, std::uint32_t k) { code_.push_back({op, 0, 0, k}); }
  void jump(std::uint16_t test, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    code_.push_back({static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), jt, jf, k});
  }
  std::vector<sock_filter> code_;
};

constexpr std::uint32_t refuse(int error) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error); }

// For ioctl with its number loaded: refused for the two terminal requests, number reloaded.
Program terminal_requests() {
  Program p;
  p.load_arg(1);
  p.return_if(TIOCSTI, refuse(EPERM));
  p.return_if(TIOCLINUX, refuse(EPERM));
  p.load_nr();
  return p;
}

Program filter_program(const FilterOptions& options) {
  Program p;
  p.load_arch();
  Program other_arch;
  // The options' checks use native call numbers, which mean other calls to an i386 program. With
  // either option set such a program is killed rather than let past unchecked.
  if (kHasCompat && !options.deny_local_sockets && !options.deny_exec_memfd) {
    Program compat;
    compat.load_nr();
    compat.on(kCompatIoctl, terminal_requests());
    compat.ret(SECCOMP_RET_ALLOW);
    Program not_compat;
    not_compat.ret(SECCOMP_RET_KILL_PROCESS);
    other_arch.unless(kCompatArch, not_compat);
    other_arch.append(compat);
  } else {
    other_arch.ret(SECCOMP_RET_KILL_PROCESS);
  }
  // This block must return on each path: falling out of it would run the native checks for a
  // foreign architecture.
  p.unless(kAuditArch, other_arch);

  p.load_nr();
#if defined(__x86_64__)
  Program x32;
  x32.ret(refuse(ENOSYS));
  p.on_at_least(kX32Bit, x32);
#endif
  p.on(SYS_ioctl, terminal_requests());
  if (options.deny_local_sockets) {
    p.return_if(SYS_io_uring_setup, refuse(EPERM));
    Program socket;
    socket.load_arg(0);
    socket.return_if(AF_UNIX, refuse(EACCES));
    socket.load_nr();
    p.on(SYS_socket, socket);
  }
  if (options.deny_exec_memfd) {
    Program memfd;
    memfd.load_arg(1);
    // A kernel without this flag answers it with EINVAL, so there no form of memfd_create gets
    // through.
    memfd.return_unless_bits(kMfdNoexecSeal, refuse(EPERM));
    memfd.load_nr();
    p.on(SYS_memfd_create, memfd);
  }
  p.ret(SECCOMP_RET_ALLOW);
  return p;
}

}  // namespace

std::expected<void, std::string> install_filter(const FilterOptions& options) {
  Program program = filter_program(options);
  sock_fprog fprog{static_cast<unsigned short>(program.code().size()), program.code().data()};
  // The kernel copies the program during the call. It accepts one from a thread that has
  // no_new_privs set or holds CAP_SYS_ADMIN, so the caller must see to that first.
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) {
    return std::unexpected(std::string("cannot install the system call filter: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace quorvel::platform::sandbox
