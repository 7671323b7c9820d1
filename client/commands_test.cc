// The command table of pelorin: each row's help and summary name it, and
// the main help holds every summary between the options and the exit
// statuses.
#include "client/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orv::pelorin {
namespace {

TEST(CommandTableTest, EachRowNamesItsCommandInItsHelpAndSummary) {
  const std::string help = mainHelp();
  std::set<std::string> names;
  for (const CommandRow& row : commandRows()) {
    EXPECT_TRUE(names.insert(row.name).second) << "two rows for " << row.name;
    EXPECT_EQ(std::string(row.help).rfind(std::string("usage: pelorin ") + row.name, 0), 0u) << row.name;
    EXPECT_EQ(std::string(row.summary).rfind(std::string("  ") + row.name + " ", 0), 0u) << row.name;
    EXPECT_EQ(std::string(row.summary).back(), '\n') << row.name;
    EXPECT_NE(help.find(row.summary), std::string::npos) << row.name;
    EXPECT_EQ(findCommand(row.name), &row);
  }
  EXPECT_LT(help.find("commands:\n"), help.find(commandRows()[0].summary));
  EXPECT_GT(help.find("exit status:"), help.find(commandRows().back().summary));
  EXPECT_EQ(findCommand("Burn"), nullptr);  // command names are exact
  EXPECT_EQ(findCommand(""), nullptr);
}

}  // namespace
}  // namespace orv::pelorin
