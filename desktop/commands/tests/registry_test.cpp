#include "commands/registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "commands/tests/table_call.h"
#include "infrastructure/settings.h"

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

TEST(CommandTable, SettingsAnswerWithTheirTexts) {
  namespace fs = std::filesystem;
  namespace settings = tomeweave::infrastructure::settings;
  const fs::path dir =
      fs::temp_directory_path() / ("tw-settings-rows-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "";
  const auto table = tomeweave::commands::command_table();
  tomeweave::AppStates states;
  states.user_settings = std::make_shared<settings::UserSettingsState>(dir / "settings.json",
                                                                       settings::UserSettings{});
  using tomeweave::commands::testing::call_row;

  auto got = call_row(table, states, "get_user_settings");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(platform::json::write(*got),
            platform::json::write(platform::json::to_value(settings::UserSettings{})));

  settings::UserSettings changed;
  changed.http_port = 8000;
  auto saved = call_row(table, states, "save_user_settings",
                        {{"settings", platform::json::to_value(changed)}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, platform::json::Value("Settings saved successfully"));
  EXPECT_EQ(states.user_settings->get().http_port, 8000);
  EXPECT_TRUE(fs::exists(dir / "settings.json"));

  // A plain file where the folder should be: the write fails, memory holds the new value.
  states.user_settings = std::make_shared<settings::UserSettingsState>(
      dir / "plain" / "settings.json", settings::UserSettings{});
  auto failed = call_row(table, states, "save_user_settings",
                         {{"settings", platform::json::to_value(changed)}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to save settings: I/O error: ")) << failed.error();
  EXPECT_EQ(states.user_settings->get().http_port, 8000);
  fs::remove_all(dir);
}

}  // namespace
