/*
 * Decides from the command line whether the program stops before it starts. Only the first
 * argument is ever examined, since each path through the loop breaks or returns.
 */
#include "config/flags.h"

namespace tarn::config {

FlagsOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  const std::string usage = "Usage of " + program + ":\n";
  for (const std::string& s : args) {
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {true, 2, "bad flag syntax: " + s + "\n" + usage};
    }
    // Cuts off a value, so "-help=x" is treated as "help".
    if (auto eq = name.find('=', 1); eq != std::string::npos) name.resize(eq);
    if (name == "h" || name == "help") return {true, 0, usage};
    return {true, 2, "flag provided but not defined: -" + name + "\n" + usage};
  }
  return {};
}

}  // namespace tarn::config
