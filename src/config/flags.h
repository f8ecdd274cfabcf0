#pragma once

#include <string>
#include <vector>

namespace tarn::config {

/// The outcome of examining the command line, which defines no options.
struct FlagsOutcome {
  bool exit = false;   // stop now with `exitStatus`
  int exitStatus = 0;  // 0 after -h/-help, 2 after a refused argument
  std::string stderrText;
};

/// Examines the arguments after the program name as options of one or two leading dashes:
/// examination stops at the first argument that is not an option (no leading dash, or a lone
/// dash) and after "--". -h/-help (one or two dashes, any =value) asks for the usage line; any
/// other option is refused as not defined, or as bad syntax ("---x", "-=x").
FlagsOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args);

}  // namespace tarn::config
