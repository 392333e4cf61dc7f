// Pieces of desktop_windows.cpp exposed for its tests. Included only by files of this folder.
#pragma once

#include <string>
#include <vector>

namespace kb::win {

// Splits a command line as CommandLineToArgvW does and gives the arguments after the program's
// own name in UTF-8.
std::vector<std::string> argumentsFromCommandLine(const wchar_t* commandLine);

}  // namespace kb::win
