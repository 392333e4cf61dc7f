// Entry point: the tray, or the smoke test when the first argument is "--smoke-test".
#include <cstdio>
#include <cstdlib>

#include "main/app.h"
#include "platform/desktop.h"

int main(int argc, char** argv) {
  const int status = kb::app::runMain(kb::platform::commandLineArguments(argc, argv));
  // Threads that live as long as the process (the update schedule) are not joined: end here,
  // without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
