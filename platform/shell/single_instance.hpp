// One running instance per user: the first process listens on a Unix socket in the runtime
// folder; a later one hands its arguments and working folder over and ends. Only connections
// from the same user are heard.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace quorvel::platform::shell {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  // The primary instance, listening at `socket_path`; `handler` runs on the listener's thread.
  // None when another instance holds the lock and took `argv` and `cwd`.
  [[nodiscard]] static base::Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& socket_path,
                                                                            const std::vector<std::string>& argv,
                                                                            const std::string& cwd, Handler handler);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The socket of this user's instance of `identifier`: in $XDG_RUNTIME_DIR, else in the
  // private temporary base.
  [[nodiscard]] static base::Result<std::filesystem::path> default_socket_path(std::string_view identifier);

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path, Handler handler);
  void serve();

  int lock_fd_;
  int listen_fd_;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  Handler handler_;
  std::thread listener_;
};

// The handover message: {"argv":[...],"cwd":"..."}; none when it is not that shape.
[[nodiscard]] std::string encode_handover(const std::vector<std::string>& argv, const std::string& cwd);
[[nodiscard]] bool decode_handover(std::string_view text, std::vector<std::string>& argv, std::string& cwd);

}  // namespace quorvel::platform::shell
