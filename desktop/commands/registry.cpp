// The command table: one row per IPC command the front end may call.
//
// Adding a command is one row plus its function. Write the function in the module it belongs to,
// returning AppResult<T> (or tl::expected<T, std::string> when it writes its own failure texts)
// and taking the managed states it needs as parameters: a state is passed by the type of its
// parameter (DatabaseManager, SharedStorage, UserSettingsState, AppConfig,
// std::shared_ptr<AuthManager>, std::shared_ptr<AppHandle>, Shell, Revealer, Dirs, CallingWindow:
// the StateOf list in commands/row.h; a new kind of state is one more entry there and a member of
// AppStates). Every other parameter is one argument, in the order of the row's keys. Then add its
// row below (or to commands/library.cpp when it needs no window shell):
//
//   command<&function>("command_name", Runs::Task, AsJson{"Failed to ..."},
//                      key<std::string>("someId"), key<std::optional<bool>>("flag")),
//
// Runs::Main runs inside the call on the main thread, Runs::Task on its own task. The answer is
// AsJson / AsText (failure prefix, success text), AsBare (the bare AppError text), AsValue (a
// function that cannot fail) or AsIs (the function's own texts); see commands/row.h. The command's
// test goes in commands/tests/ (table_call.h runs a row without the router).

#include "commands/registry.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "commands/account.h"
#include "commands/conversion_commands.h"
#include "commands/library.h"
#include "commands/pdf.h"
#include "commands/requests.h"
#include "commands/row.h"
#include "commands/update_commands.h"
#include "infrastructure/settings.h"
#include "platform/html/text_forms.h"
#include "platform/log/log.h"
#include "platform/shell/commands.h"
#include "platform/shell/shell.h"

namespace tomeweave::commands {

namespace {

using infrastructure::settings::UserSettings;
using infrastructure::settings::UserSettingsState;
using Text = std::string;

[[nodiscard]] tl::expected<platform::json::Value, std::string> bring_window_to_front(
    platform::shell::Shell& shell, CallingWindow window) {
  return platform::shell::bring_window_to_front(shell, window.label);
}

[[nodiscard]] tl::expected<platform::json::Value, std::string> bring_window_to_front_and_navigate(
    platform::shell::Shell& shell, CallingWindow window, const std::string& page) {
  return platform::shell::bring_window_to_front_and_navigate(shell, window.label, page);
}

// Every call builds its own updater from the values compiled into this build.
updates::UpdaterFactory program_updater(const platform::shell::AppContext& context) {
  return [&context] {
    return platform::updater::Updater::create(
        updates::updater_settings({context.updater_endpoint, context.updater_pubkey,
                                   context.updater_ca_pem, context.product_name, context.version},
                                  updates::running_executable()));
  };
}

updates::UpdateResponse check_for_updates(platform::shell::Shell& shell) {
  return updates::check_for_updates(program_updater(shell.context()));
}

updates::InstallUpdateResponse install_update(platform::shell::Shell& shell) {
  auto failed = updates::install_update(
      program_updater(shell.context()), [&shell](const std::filesystem::path& executable) {
        platform::log::info("tomeweave", "Relaunching: {}", platform::html::quoted(executable));
        // Frees the bridge's port, then becomes the new program; it returns only when the new
        // program could not be started, and the process ends all the same.
        (void)shell.restart();
        std::fflush(stdout);
        std::_Exit(0);
      });
  return failed.value_or(updates::InstallUpdateResponse{});
}

std::vector<CommandSpec> shell_commands() {
  return {
      // Conversions: their functions write every failure text themselves.
      command<&convert_tabs_to_epub>("convert_tabs_to_epub", Runs::Task, AsIs{},
                                     key<TabsRequest>("request")),
      command<&convert_urls_to_epub>("convert_urls_to_epub", Runs::Task, AsIs{},
                                     key<UrlsRequest>("request")),
      command<&convert_draft_tabs_db>("convert_draft_tabs_db", Runs::Task, AsIs{},
                                      key<Text>("draftId")),
      command<&convert_draft_urls_db>("convert_draft_urls_db", Runs::Task, AsIs{},
                                      key<Text>("draftId")),
      command<&convert_stored_tabs_project>("convert_stored_tabs_project", Runs::Task, AsIs{},
                                            key<Text>("projectId")),
      command<&convert_stored_urls_project>("convert_stored_urls_project", Runs::Task, AsIs{},
                                            key<Text>("projectId")),
      command<&convert_draft_tabs_project>("convert_draft_tabs_project", Runs::Task, AsIs{},
                                           key<Text>("draftId")),
      command<&convert_draft_urls_project>("convert_draft_urls_project", Runs::Task, AsIs{},
                                           key<Text>("draftId")),

      // Settings.
      command<&UserSettingsState::get>("get_user_settings", Runs::Main, AsValue{}),
      command<&UserSettingsState::update>(
          "save_user_settings", Runs::Main,
          AsText{"Failed to save settings", "Settings saved successfully"},
          key<UserSettings>("settings")),

      // Application and window.
      command<&platform::shell::reveal_file_in_folder>("reveal_file_in_folder", Runs::Main, AsIs{},
                                                       key<std::filesystem::path>("filePath")),
      command<&bring_window_to_front>("bring_window_to_front", Runs::Task, AsIs{}),
      command<&bring_window_to_front_and_navigate>("bring_window_to_front_and_navigate", Runs::Task,
                                                   AsIs{}, key<Text>("page")),
      command<&platform::shell::get_app_version>("get_app_version", Runs::Task, AsIs{}),
      command<&platform::shell::health_check>("health_check", Runs::Task, AsIs{}),

      // Updates: every outcome is a reply, never a failed call.
      command<&check_for_updates>("check_for_updates", Runs::Task, AsValue{}),
      command<&install_update>("install_update", Runs::Task, AsValue{}),
  };
}

}  // namespace

std::vector<CommandSpec> command_table() {
  std::vector<CommandSpec> table = library_commands();
  for (CommandSpec& spec : account_commands()) table.push_back(std::move(spec));
  for (CommandSpec& spec : pdf_commands()) table.push_back(std::move(spec));
  for (CommandSpec& spec : shell_commands()) table.push_back(std::move(spec));
  return table;
}

void register_commands(Router& router) {
  for (CommandSpec& spec : command_table()) router.add(std::move(spec));
}

}  // namespace tomeweave::commands
