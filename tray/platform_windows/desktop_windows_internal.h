// Pieces of desktop_windows.cpp exposed for its tests. Included only by files of this folder.
#pragma once

#include <string>
#include <vector>

namespace kb::win {

// Splits a command line as CommandLineToArgvW does and gives the arguments after the program's
// own name in UTF-8.
std::vector<std::string> argumentsFromCommandLine(const wchar_t* commandLine);

// What the Run value starts for the program at `executable`: for an installed program
// (<folder>\Kestrelbay.exe, beside which the setup puts the launcher <folder>.exe) the launcher,
// which starts whichever version is whole at login, also after an update cut short; likewise for
// the previous version such an update left in <folder>.old. For any other program, or when that
// launcher is not a file, the program itself.
std::string autostartProgram(const std::string& executable);

}  // namespace kb::win
