// Entry point: the tray, or the smoke test when the first argument is "--smoke-test".
#include "main/app.h"
#include "platform/desktop.h"

int main(int argc, char** argv) {
  kb::platform::initProcess();
  return kb::app::runMain(kb::platform::commandLineArguments(argc, argv));
}
