#include "commands/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using tomeweave::Runs;

// The router keeps the last row of a name, so a name given twice would silently drop a command.
TEST(CommandTable, EveryNameOnceAndOnlyFileWorkOnTheMainThread) {
  std::set<std::string> names;
  std::set<std::string> on_main;
  for (const auto& spec : tomeweave::commands::command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name << " is in the table twice";
    if (spec.runs == Runs::Main) on_main.insert(spec.name);
  }
  // A main-thread command holds up every window while it runs.
  for (const char* name : {"get_user_settings", "save_user_settings", "reveal_file_in_folder"}) {
    EXPECT_TRUE(on_main.erase(name)) << name << " must run inside the call";
  }
  for (const char* name : {"store_email", "get_stored_email", "clear_stored_email"}) {
    if (names.count(name) != 0) {
      EXPECT_TRUE(on_main.erase(name)) << name;
    }
  }
  EXPECT_TRUE(on_main.empty()) << *on_main.begin() << " would block the windows";
  EXPECT_TRUE(names.count("get_ebooks_library") && names.count("convert_urls_to_epub") &&
              names.count("health_check"));
}

}  // namespace
