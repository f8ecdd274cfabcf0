/*
 * Checks ParseFlags as a pure function from a program name and arguments to an exit decision, a
 * status and the text for stderr. One table covers the argument forms, and a second test covers
 * the program name in the usage line.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarn::config::ParseFlags;

constexpr char kUsage[] = "Usage of ./tarn-api:\n";

TEST(ParseFlagsTest, OutcomeOfEachArgumentList) {
  struct Case {
    std::vector<std::string> args;
    bool exit;
    // Compared only when exit is true; the 0 in the other rows is filler.
    int status;
    std::string stderrText;
  };
  const std::string usage = kUsage;
  // The first argument that settles the outcome wins: "-h", "-x" exits with 0, while "-x", "-h"
  // exits with 2. Names match whole and by case, so -helpme and -H are undefined. "--port=8081"
  // loses its dashes and value and is reported as -port.
  const Case cases[] = {
      // Nothing to examine, or examination stops before anything that looks like an option.
      {{}, false, 0, ""},
      {{"serve"}, false, 0, ""},
      {{"serve", "-x"}, false, 0, ""},
      {{"-"}, false, 0, ""},
      {{"-", "-x"}, false, 0, ""},
      {{"--"}, false, 0, ""},
      {{"--", "-x"}, false, 0, ""},
      {{"--", "--"}, false, 0, ""},
      // Help, with one or two dashes and any value.
      {{"-h"}, true, 0, usage},
      {{"--h"}, true, 0, usage},
      {{"-help"}, true, 0, usage},
      {{"--help"}, true, 0, usage},
      {{"-h=1"}, true, 0, usage},
      {{"--help=no"}, true, 0, usage},
      {{"-h", "-x"}, true, 0, usage},
      // Undefined options: the name without dashes or value.
      {{"-x"}, true, 2, "flag provided but not defined: -x\n" + usage},
      {{"--x"}, true, 2, "flag provided but not defined: -x\n" + usage},
      {{"--port=8081"}, true, 2, "flag provided but not defined: -port\n" + usage},
      {{"-debug=true"}, true, 2, "flag provided but not defined: -debug\n" + usage},
      {{"-H"}, true, 2, "flag provided but not defined: -H\n" + usage},
      {{"-helpme"}, true, 2, "flag provided but not defined: -helpme\n" + usage},
      {{"-x", "-h"}, true, 2, "flag provided but not defined: -x\n" + usage},
      {{"-x", "--"}, true, 2, "flag provided but not defined: -x\n" + usage},
      // Bad syntax names the whole argument.
      {{"---x"}, true, 2, "bad flag syntax: ---x\n" + usage},
      {{"---"}, true, 2, "bad flag syntax: ---\n" + usage},
      {{"-=x"}, true, 2, "bad flag syntax: -=x\n" + usage},
      {{"--=x"}, true, 2, "bad flag syntax: --=x\n" + usage},
      {{"-="}, true, 2, "bad flag syntax: -=\n" + usage},
  };
  for (const Case& tc : cases) {
    std::string joined;
    // Brackets keep argument boundaries visible in a failure: "-h", "-x" is shown as [-h][-x].
    for (const auto& a : tc.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const auto got = ParseFlags("./tarn-api", tc.args);
    EXPECT_EQ(got.exit, tc.exit);
    if (tc.exit) {
      EXPECT_EQ(got.exitStatus, tc.status);
    }
    // Checked for every row, so a run that goes on must also print nothing.
    EXPECT_EQ(got.stderrText, tc.stderrText);
  }
}

TEST(ParseFlagsTest, UsageNamesTheInvocationName) {
  // The name is printed as given, with its directories, not cut to the last path part.
  const auto got = ParseFlags("/usr/local/bin/tarn-api", {"-help"});
  EXPECT_TRUE(got.exit);
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.stderrText, "Usage of /usr/local/bin/tarn-api:\n");
}

}  // namespace
