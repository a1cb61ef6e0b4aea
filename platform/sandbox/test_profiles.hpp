// Profiles in the shapes our four builders write, with the paths a test chooses.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::sandbox::testing {

// Paths relative to the home folder, without a leading slash, since provider_profile joins them
// with one. The count must match the list: a larger one would leave empty entries, and an empty
// entry denies the whole home folder.
inline constexpr std::array<std::string_view, 33> kProviderHomeRoots = {
    ".ssh",
    ".aws",
    ".gnupg",
    ".kube",
    ".docker",
    ".netrc",
    ".git-credentials",
    ".npmrc",
    ".pypirc",
    ".azure",
    ".password-store",
    ".config/gh",
    ".config/gcloud",
    ".config/glab-cli",
    ".mozilla",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Chromium",
    "Library/Application Support/BraveSoftware",
    "Library/Application Support/Microsoft Edge",
    "Library/Application Support/Arc",
    "Library/Application Support/Vivaldi",
    "Library/Application Support/Yandex",
    "Library/Application Support/com.operasoftware.Opera",
    "Library/Application Support/Firefox",
    "Library/Safari",
    "Library/Cookies",
    "Library/Containers/com.apple.Safari",
    "Library/Mail",
    "Library/Messages",
    "Documents",
    "Desktop",
    "Downloads",
    "Pictures",
};

// The provider launch's profile, line for line; on Linux `services` are the per-user runtime
// folder and agent sockets, kept out but for the writable folders inside them.
inline std::string provider_profile(const std::string& home, const std::string& scratch,
                                    const std::vector<std::string>& own,
                                    const std::vector<std::string>& denied,
                                    const std::vector<std::string>& services = {}) {
  // Paths go into the quoted strings as they are, so one holding a quote or a backslash would end
  // or change its string.
  std::string p = "(version 1)\n(allow default)\n(deny file-read* file-write*\n";
  for (std::string_view root : kProviderHomeRoots) {
    p += "  (subpath \"" + home + "/" + std::string(root) + "\")\n";
  }
  for (const std::string& d : denied) {
    p += "  (subpath \"" + d + "\")\n";
  }
  // require-all over require-not turns the list into exceptions: a write is denied when the path
  // lies outside scratch, the own folders and the devices.
  p += ")\n(deny file-write*\n  (require-all\n";
  p += "    (require-not (subpath \"" + scratch + "\"))\n";
  for (const std::string& o : own) {
    p += "    (require-not (subpath \"" + o + "\"))\n";
  }
  for (std::string_view dev : {"/dev/null", "/dev/zero", "/dev/dtracehelper"}) {
    p += "    (require-not (literal \"" + std::string(dev) + "\"))\n";
  }
  // The pattern has no end anchor, so /dev/ttys001 matches as well as /dev/tty. The four closing
  // brackets end regex, require-not, require-all and deny.
  p += "    (require-not (regex #\"^/dev/(tty|fd/)\"))))\n";
  for (const std::string& service : services) {
    // A path under the service is denied unless it is also under scratch or one of the own
    // folders.
    p += "(deny file-read* file-write*\n  (require-all\n    (subpath \"" + service + "\")\n";
    p += "    (require-not (subpath \"" + scratch + "\"))\n";
    for (const std::string& o : own) {
      p += "    (require-not (subpath \"" + o + "\"))\n";
    }
    // The last character is the newline after the preceding require-not line, which is there even
    // when own is empty. It becomes the bracket that closes require-all, and the next line closes
    // deny.
    p.back() = ')';
    p += ")\n";
  }
  return p;
}

// A terminal's profile: its head, a few protected roots, the writable places and devices.
inline std::string terminal_profile(const std::string& home, const std::string& folder,
                                    const std::string& scratch, const std::string& device) {
  std::string p =
      "(version 1)\n(allow default)\n(deny mach-lookup\n"
      "  (global-name \"com.apple.SecurityServer\")\n"
      "  (global-name \"com.apple.securityd.xpc\"))\n(deny user-preference-write)\n"
      "(deny file-read*\n";
  for (std::string_view root : {".ssh", ".aws", "Library/Keychains"}) {
    p += "  (subpath \"" + home + "/" + std::string(root) + "\")\n";
  }
  p += ")\n(deny file-write*\n  (require-all\n";
  p += "    (require-not (subpath \"" + folder + "\"))\n";
  p += "    (require-not (subpath \"" + scratch + "\"))\n";
  // Literals match one exact path, so zsh's temporary file and lock are listed beside the history
  // file it rewrites through them.
  for (std::string_view history :
       {".zsh_history", ".zsh_history.new", ".zsh_history.LOCK", ".bash_history", ".sh_history"}) {
    p += "    (require-not (literal \"" + home + "/" + std::string(history) + "\"))\n";
  }
  for (std::string_view dev : {"/dev/null", "/dev/zero", "/dev/dtracehelper", "/dev/tty", "/dev/ptmx"}) {
    p += "    (require-not (literal \"" + std::string(dev) + "\"))\n";
  }
  // With no device given the line is left out, so that no literal with an empty path is written.
  if (!device.empty()) {
    p += "    (require-not (literal \"" + device + "\"))\n";
  }
  p += "    (require-not (regex #\"^/dev/fd/\"))))\n";
  return p;
}

// The assistant command's profile: its structure with a short program and service list.
inline std::string command_profile(const std::string& home, const std::string& folder,
                                   const std::string& scratch, const std::vector<std::string>& parents) {
  std::string p =
      "(version 1)\n(allow default)\n(deny network*)\n(deny signal)\n"
      "(allow signal (target same-sandbox))\n(deny mach-lookup)\n(allow mach-lookup\n"
      "  (global-name \"com.apple.system.logger\")\n)\n(deny appleevent-send)\n(deny lsopen)\n"
      "(deny user-preference-read)\n(deny user-preference-write)\n(deny process-exec*\n"
      "  (literal \"/usr/bin/osascript\")\n)\n(deny file-read*\n";
  p += "  (subpath \"" + home + "\")\n";
  p += "  (subpath \"/private/tmp\")\n  (subpath \"/private/var/tmp\")\n"
       "  (subpath \"/private/var/folders\")\n)\n";
  // The home folder is denied above, so looking up a path below it needs its parents' metadata. A
  // literal opens the folder's own metadata and nothing beneath it.
  if (!parents.empty()) {
    p += "(allow file-read-metadata\n";
    for (const std::string& parent : parents) {
      p += "  (literal \"" + parent + "\")\n";
    }
    p += ")\n";
  }
  // Later rules win over earlier ones, so this reopens folder and scratch even where they lie
  // inside the denied home.
  p += "(allow file-read*\n  (subpath \"" + folder + "\")\n  (subpath \"" + scratch + "\")\n";
  p += "  (regex #\"^/private/var/folders/[^/]+/[^/]+/T/xcrun_db$\")\n)\n";
  p += "(deny file-write*\n  (require-all\n    (require-not (subpath \"" + folder + "\"))\n";
  p += "    (require-not (subpath \"" + scratch + "\"))\n";
  for (std::string_view dev : {"/dev/null", "/dev/zero", "/dev/dtracehelper"}) {
    p += "    (require-not (literal \"" + std::string(dev) + "\"))\n";
  }
  p += "    (require-not (regex #\"^/dev/fd/\"))))\n";
  // The files inside may be removed, but not the two folders themselves.
  p += "(deny file-write-unlink\n  (literal \"" + folder + "\")\n  (literal \"" + scratch + "\")\n)\n";
  // Matches /p/.git and /p/.GIT/config but not /p/.gitignore, because a slash or the end of the
  // path must follow the name.
  p += "(deny file-write*\n  (regex #\"/\\.[Gg][Ii][Tt](/|$)\"))\n";
  return p;
}

// The git run's profile with this system's library roots in place of the four read roots.
inline std::string git_profile(const std::string& git, const std::string& git_core,
                               const std::vector<std::string>& read_roots, const std::string& folder,
                               const std::string& scratch) {
  std::string p = "(version 1)\n(deny default)\n(allow process-fork)\n";
  p += "(allow process-exec (literal \"" + git + "\") (subpath \"" + git_core + "\"))\n";
  p += "(allow signal (target same-sandbox))\n(allow sysctl-read)\n(allow file-read-metadata)\n";
  // read_roots must not be empty: without a filter this rule would allow reading and mapping every
  // path. These roots may hold code to map, while the folder and scratch below are just readable.
  p += "(allow file-read* file-map-executable";
  for (const std::string& root : read_roots) {
    p += " (subpath \"" + root + "\")";
  }
  p += ")\n(allow file-read* (subpath \"/usr/share\") (subpath \"" + folder + "\") (subpath \"" + scratch +
       "\")\n";
  p += "  (literal \"/\") (literal \"/dev/null\") (literal \"/dev/urandom\") (literal "
       "\"/dev/random\"))\n";
  // The folder is left out, so the run can read it but not write to it.
  p += "(allow file-write* (subpath \"" + scratch + "\") (literal \"/dev/null\"))\n";
  p += "(allow file-ioctl (literal \"/dev/null\"))\n";
  return p;
}

}  // namespace quorvel::platform::sandbox::testing
