// Desktop services of a test's own, so that no test reaches the display, session bus or keychain
// of the person running it, and tests of the window run where there is no display at all.
// Tests only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::testing {

// A program the test started, ended with SIGTERM and waited for when this goes.
class ServiceProcess {
 public:
  // Starts `argv` with standard streams on the null device and one pipe on descriptor 3, and
  // waits up to 20 s for the first line it writes there. None when it cannot be started or
  // writes no line.
  [[nodiscard]] static std::optional<ServiceProcess> start(std::vector<std::string> argv);
  // Starts `argv` with `environment` ("NAME=value") set over this process's own and `input` on its
  // standard input, which then ends; nothing is waited for.
  [[nodiscard]] static std::optional<ServiceProcess> start_with(std::vector<std::string> argv,
                                                                const std::vector<std::string>& environment,
                                                                std::string_view input);

  ServiceProcess(ServiceProcess&& other) noexcept;
  ServiceProcess& operator=(ServiceProcess&&) = delete;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The first line written on descriptor 3, without its line end.
  [[nodiscard]] const std::string& line() const { return line_; }

 private:
  ServiceProcess(pid_t pid, std::string line) : pid_(pid), line_(std::move(line)) {}
  pid_t pid_ = -1;
  std::string line_;
};

// An Xvfb server on a free display number.
class VirtualDisplay {
 public:
  [[nodiscard]] static std::optional<VirtualDisplay> start();
  // The DISPLAY value, ":N".
  [[nodiscard]] std::string name() const { return ":" + server_.line(); }

 private:
  explicit VirtualDisplay(ServiceProcess server) : server_(std::move(server)) {}
  ServiceProcess server_;
};

// A session bus of its own that starts no service: nothing answers on it but what the test
// starts there itself. Its socket lives in `folder`, which must exist.
class PrivateBus {
 public:
  [[nodiscard]] static std::optional<PrivateBus> start(const std::filesystem::path& folder);
  // The DBUS_SESSION_BUS_ADDRESS value.
  [[nodiscard]] const std::string& address() const { return daemon_.line(); }

 private:
  explicit PrivateBus(ServiceProcess daemon) : daemon_(std::move(daemon)) {}
  ServiceProcess daemon_;
};

// gnome-keyring-daemon's Secret Service on `bus`, its files (home, runtime folder) inside
// `folder`: a login collection, the default one, made and unlocked with a password of its own.
// No prompter answers on the bus, so nothing locked can be unlocked again. The daemon may need a
// moment before it answers.
class KeyringDaemon {
 public:
  [[nodiscard]] static std::optional<KeyringDaemon> start(const PrivateBus& bus, const std::filesystem::path& folder);

 private:
  explicit KeyringDaemon(ServiceProcess daemon) : daemon_(std::move(daemon)) {}
  ServiceProcess daemon_;
};

}  // namespace quorvel::platform::testing
