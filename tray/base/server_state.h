// The supervisor's state names, shared by the supervisor and the updater (which reads them in
// the readiness query). A state is always one of these five strings.
#pragma once

namespace kb::state {

inline constexpr char kStopped[] = "stopped";
inline constexpr char kStarting[] = "starting";
inline constexpr char kRunning[] = "running";
inline constexpr char kStopping[] = "stopping";
inline constexpr char kError[] = "error";

}  // namespace kb::state
