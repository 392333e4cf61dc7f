// Pieces of process_windows.cpp that its tests reach. Included only by files of this folder.
#pragma once

#include <windows.h>

#include <memory>

#include "base/status.h"
#include "platform/process.h"

namespace kb::win {

// AssignProcessToJobObject's signature.
using JobAssigner = BOOL(WINAPI*)(HANDLE job, HANDLE process);

}  // namespace kb::win

namespace kb::platform {

// launchProcess with the step that places a child kept together with its tree (containTree) in
// its job: launchProcess gives AssignProcessToJobObject. The tests give one that refuses, as a
// system does where this program already runs in a job that allows no other inside it; Wine
// nests a job inside any other, so the refusal can't be made for real there.
Result<std::unique_ptr<Process>> launchProcessWith(const LaunchOptions& options,
                                                   win::JobAssigner assignToJob);

}  // namespace kb::platform
