// Launch descriptions handed to our own executable, and the path and name rules that every
// sandbox builder shares. Paths and environment names are byte strings as the system gives
// them; nothing here touches the file system or resolves links.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quorvel::providers {

// One folder a launched program may use.
struct Grant {
  std::string path;  // absolute
  bool write = false;

  friend bool operator==(const Grant&, const Grant&) = default;
  static constexpr auto json_record() {
    return base::json_record(base::field("path", &Grant::path), base::field("write", &Grant::write));
  }
};

// The payload after "--quorvel-sandbox": which program runs, in which named container, with
// access to which folders.
struct ContainerLaunch {
  std::string container;
  std::vector<Grant> grants;
  std::string program;
  std::vector<std::string> args;  // without the program itself
  std::optional<std::string> raw{};
  bool console = false;
  bool network = true;

  friend bool operator==(const ContainerLaunch&, const ContainerLaunch&) = default;
  static constexpr auto json_record() {
    using T = ContainerLaunch;
    return base::json_record(base::field("container", &T::container), base::field("grants", &T::grants),
                             base::field("program", &T::program), base::field("args", &T::args),
                             base::optional_field("raw", &T::raw),
                             base::optional_field("console", &T::console),
                             base::optional_field("network", &T::network));
  }
};

// The payload after "--quorvel-sandbox-run". Only ever read, never written by us.
struct ContainedRun {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> raw{};
  bool console = false;

  friend bool operator==(const ContainedRun&, const ContainedRun&) = default;
  static constexpr auto json_record() {
    using T = ContainedRun;
    return base::json_record(base::field("program", &T::program), base::field("args", &T::args),
                             base::optional_field("raw", &T::raw),
                             base::optional_field("console", &T::console));
  }
};

// The longest encoded launch that still fits on a command line.
inline constexpr std::size_t kMaxEncodedLaunch = 30'000;

// Compact JSON in declared order (raw written as null when absent), as unpadded base64url.
// Fails when a text is not UTF-8 or the encoding is longer than kMaxEncodedLaunch.
[[nodiscard]] base::Result<std::string> encode_container_launch(const ContainerLaunch& launch);

// Read exactly one description from JSON text, in object form (exactly the field names, each
// at most once) or array form (values in declared order, trailing optional fields may be left
// off). Absent optional fields: raw none, console false, network true.
[[nodiscard]] base::Result<ContainerLaunch> read_container_launch(std::string_view json);
[[nodiscard]] base::Result<ContainedRun> read_contained_run(std::string_view json);

// The parts of a path: a leading "/" root, then one part per name. Doubled "/" and "." parts
// inside the path are dropped, ".." parts are kept, a "." at the very start of a relative path
// is kept, a trailing "/" is ignored. Each part is lossily decoded and Unicode lower-cased.
[[nodiscard]] std::vector<std::string> path_components(std::string_view path);

// True when `path` is `base` or lies below it, comparing lower-cased parts; true for any path
// when `base` has no parts. Links and ".." are compared as written.
[[nodiscard]] bool path_starts_with(std::string_view path, std::string_view base);

// True when the bytes are identical or the parts are, byte for byte (case matters).
[[nodiscard]] bool paths_equal(std::string_view a, std::string_view b);

// The standard order of paths, part by part as written: the root first, then "." and "..", then
// names in byte order; a path before the longer paths it begins.
[[nodiscard]] bool path_less(std::string_view a, std::string_view b);

// The last part when it is a name (not the root, "." or ".."), else empty.
[[nodiscard]] std::string_view path_file_name(std::string_view path);

// Equal without regard to ASCII case when both are UTF-8; otherwise only identical bytes.
[[nodiscard]] bool os_text_eq_ignore_case(std::string_view a, std::string_view b) noexcept;

// True for an environment name that no child may inherit (reserved, or shaped like a secret).
[[nodiscard]] bool is_reserved_or_secret_env_name(std::string_view name);

// True for a path that begins with "/" and has no "." or ".." part.
[[nodiscard]] bool is_absolute_plain_path(std::string_view path);

// The container's name: the application identifier, ".sandbox." and 32 hex digits of the
// SHA-256 of the lower-cased paths joined by line feeds. Insensitive to letter case only.
[[nodiscard]] std::string container_name(std::span<const std::string> paths);

// A path or argument as launch text: valid UTF-8 or a Sandbox error.
[[nodiscard]] base::Result<std::string> launch_text(std::string_view bytes);

// Every argument through `launch_text`, in order; the first failure is the result.
[[nodiscard]] base::Result<std::vector<std::string>> launch_args(std::span<const std::string> args);

// A grant for `folder` when it is absolute and plain, names something below "/", is neither
// `home` nor above it, and neither holds nor lies in any denied root (all compared as
// `path_starts_with` does). Otherwise a Sandbox error.
[[nodiscard]] base::Result<Grant> confine_provider_folder(std::string_view home,
                                                          std::span<const std::string> denied_roots,
                                                          std::string_view folder, bool write);

}  // namespace quorvel::providers
