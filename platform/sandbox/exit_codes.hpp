// The sandbox tool's own exit statuses; callers and tests tell them from the program's.
#pragma once

namespace quorvel::platform::sandbox {

inline constexpr int kExitUsage = 64;          // the command line is not -p PROFILE PROGRAM ...
inline constexpr int kExitProfile = 65;        // the profile is not in the language understood
inline constexpr int kExitCannotEnforce = 71;  // this system cannot enforce it; nothing ran
inline constexpr int kExitCannotRun = 126;     // confined, but the program could not be started
inline constexpr int kExitNotFound = 127;      // the program does not exist

}  // namespace quorvel::platform::sandbox
