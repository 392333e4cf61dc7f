// Entry point: the tray, the smoke test when the first argument is "--smoke-test", or the HTTP
// helper process that the tray starts for each request (POSIX, platform/http.h).
#include "main/app.h"
#include "platform/desktop.h"
#include "platform/http.h"

int main(int argc, char** argv) {
  if (const std::optional<int> status = kb::platform::runHttpHelper(argc, argv)) return *status;
  kb::platform::initProcess();
  return kb::app::runMain(kb::platform::commandLineArguments(argc, argv));
}
