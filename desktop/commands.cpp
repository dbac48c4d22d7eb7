#include "commands.h"

#include <string>
#include <vector>

#include "auth/auth.h"
#include "conversion_commands.h"
#include "infrastructure/settings.h"
#include "platform/dirs/dirs.h"
#include "platform/shell/commands.h"
#include "platform/shell/shell.h"
#include "storage/database.h"
#include "storage/database_commands.h"
#include "storage/file_import.h"
#include "storage/storage.h"
#include "storage/storage_commands.h"

namespace tomeweave {
namespace {

using platform::json::Value;
using Text = std::string;
using OptText = std::optional<std::string>;

// A conversion's reply as the IPC result.
CommandResult answer(CommandReply reply) {
  if (!reply) return tl::unexpected(std::move(reply.error()));
  return to_json_value(*reply);
}

void add(Router& router, const char* name, Runs runs, CommandBody body) {
  router.add({name, runs, std::move(body)});
}

platform::shell::Shell& shell_of(Context& c) {
  if (c.states.shell == nullptr) throw std::runtime_error("the window shell is not running");
  return *c.states.shell;
}

void register_library_commands(Router& r) {
  add(r, "search_ebooks", Runs::Task, [](const Args& a, Context& c) {
    auto query = a.get<Text>("query");
    return storage::search_ebooks(*c.states.database_manager, query);
  });
  add(r, "get_ebooks_library", Runs::Task, [](const Args& a, Context& c) {
    auto limit = a.get<std::optional<std::int64_t>>("limit");
    return storage::get_ebooks_library(*c.states.database_manager, limit);
  });
  add(r, "update_ebook_favorite", Runs::Task, [](const Args& a, Context& c) {
    auto id = a.get<Text>("ebookId");
    auto favorite = a.get<bool>("isFavorite");
    return storage::update_ebook_favorite(*c.states.database_manager, id, favorite);
  });
  add(r, "update_ebook_notes", Runs::Task, [](const Args& a, Context& c) {
    auto id = a.get<Text>("ebookId");
    auto notes = a.get<OptText>("notes");
    return storage::update_ebook_notes(*c.states.database_manager, id, notes);
  });
  add(r, "update_ebook_tags", Runs::Task, [](const Args& a, Context& c) {
    auto id = a.get<Text>("ebookId");
    auto tags = a.get<std::vector<Text>>("tags");
    return storage::update_ebook_tags(*c.states.database_manager, id, tags);
  });
  add(r, "update_ebook_last_accessed", Runs::Task, [](const Args& a, Context& c) {
    auto id = a.get<Text>("ebookId");
    return storage::update_ebook_last_accessed(*c.states.database_manager, id);
  });
  add(r, "delete_ebook_from_library", Runs::Task, [](const Args& a, Context& c) {
    auto id = a.get<Text>("ebookId");
    auto delete_file = a.get<bool>("deleteFile");
    return storage::delete_ebook_from_library(*c.states.database_manager, id, delete_file);
  });
  add(r, "get_conversion_history", Runs::Task, [](const Args& a, Context& c) {
    auto limit = a.get<std::optional<std::int64_t>>("limit");
    return storage::get_conversion_history(*c.states.database_manager, limit);
  });
  add(r, "get_conversion_statistics", Runs::Task, [](const Args&, Context& c) {
    return storage::get_conversion_statistics(*c.states.database_manager);
  });
}

void register_database_draft_commands(Router& r) {
  using DId = CommandResult (*)(const storage::DatabaseManager&, const std::string&);
  using DAll = CommandResult (*)(const storage::DatabaseManager&);
  for (auto [name, body] :
       {std::pair<const char*, DId>{"get_draft_tabs_db", storage::get_draft_tabs_db},
        std::pair<const char*, DId>{"get_draft_urls_db", storage::get_draft_urls_db},
        std::pair<const char*, DId>{"delete_draft_db", storage::delete_draft_db}}) {
    add(r, name, Runs::Task, [body = body](const Args& a, Context& c) {
      auto id = a.get<Text>("draftId");
      return body(*c.states.database_manager, id);
    });
  }
  for (auto [name, body] :
       {std::pair<const char*, DAll>{"list_draft_tabs_db", storage::list_draft_tabs_db},
        std::pair<const char*, DAll>{"list_draft_urls_db", storage::list_draft_urls_db}}) {
    add(r, name, Runs::Task,
        [body = body](const Args&, Context& c) { return body(*c.states.database_manager); });
  }
}

void register_file_store_commands(Router& r) {
  using F = CommandResult (*)(storage::SharedStorage&);
  using FId = CommandResult (*)(storage::SharedStorage&, const std::string&);
  struct NoArg {
    const char* name;
    F body;
  };
  struct WithId {
    const char* name;
    const char* key;
    FId body;
  };
  for (const NoArg& c : {NoArg{"list_tabs_projects", storage::list_tabs_projects},
                         NoArg{"list_urls_projects", storage::list_urls_projects},
                         NoArg{"list_draft_tabs_projects", storage::list_draft_tabs_projects},
                         NoArg{"list_draft_urls_projects", storage::list_draft_urls_projects}}) {
    F body = c.body;
    add(r, c.name, Runs::Task,
        [body](const Args&, Context& ctx) { return body(*ctx.states.storage_manager); });
  }
  for (const WithId& c :
       {WithId{"delete_tabs_project", "projectId", storage::delete_tabs_project},
        WithId{"delete_urls_project", "projectId", storage::delete_urls_project},
        WithId{"get_draft_tabs_project", "draftId", storage::get_draft_tabs_project},
        WithId{"get_draft_urls_project", "draftId", storage::get_draft_urls_project},
        WithId{"delete_draft_tabs_project", "draftId", storage::delete_draft_tabs_project},
        WithId{"delete_draft_urls_project", "draftId", storage::delete_draft_urls_project}}) {
    FId body = c.body;
    std::string key = c.key;
    add(r, c.name, Runs::Task, [body, key](const Args& a, Context& ctx) {
      auto id = a.get<Text>(key);
      return body(*ctx.states.storage_manager, id);
    });
  }
  add(r, "migrate_file_storage_to_db", Runs::Task, [](const Args&, Context& c) {
    return storage::migrate_file_storage_to_db(
        *c.states.storage_manager, *c.states.database_manager, platform::dirs::system_dirs());
  });
}

void register_conversion_commands(Router& r) {
  add(r, "convert_tabs_to_epub", Runs::Task, [](const Args& a, Context& c) {
    auto request = a.get<TabsRequest>("request");
    return answer(convert_tabs_to_epub(request, *c.states.database_manager, c.states.auth_manager,
                                       *c.states.user_settings));
  });
  add(r, "convert_urls_to_epub", Runs::Task, [](const Args& a, Context& c) {
    auto request = a.get<UrlsRequest>("request");
    return answer(convert_urls_to_epub(request, c.states.app, *c.states.database_manager,
                                       c.states.auth_manager, *c.states.user_settings));
  });
  using DbDraft = CommandReply (*)(const std::string&, const storage::DatabaseManager&,
                                   const infrastructure::settings::UserSettingsState&);
  for (auto [name, body] :
       {std::pair<const char*, DbDraft>{"convert_draft_tabs_db", convert_draft_tabs_db},
        std::pair<const char*, DbDraft>{"convert_draft_urls_db", convert_draft_urls_db}}) {
    add(r, name, Runs::Task, [body = body](const Args& a, Context& c) {
      auto id = a.get<Text>("draftId");
      return answer(body(id, *c.states.database_manager, *c.states.user_settings));
    });
  }
  using FsRecord = CommandReply (*)(const std::string&, storage::SharedStorage&,
                                    const infrastructure::settings::UserSettingsState&);
  struct FsCommand {
    const char* name;
    const char* key;
    FsRecord body;
  };
  for (const FsCommand& f :
       {FsCommand{"convert_stored_tabs_project", "projectId", convert_stored_tabs_project},
        FsCommand{"convert_stored_urls_project", "projectId", convert_stored_urls_project},
        FsCommand{"convert_draft_tabs_project", "draftId", convert_draft_tabs_project},
        FsCommand{"convert_draft_urls_project", "draftId", convert_draft_urls_project}}) {
    FsRecord body = f.body;
    std::string key = f.key;
    add(r, f.name, Runs::Task, [body, key](const Args& a, Context& c) {
      auto id = a.get<Text>(key);
      return answer(body(id, *c.states.storage_manager, *c.states.user_settings));
    });
  }
}

void register_settings_commands(Router& r) {
  add(r, "get_user_settings", Runs::Main, [](const Args&, Context& c) {
    return infrastructure::settings::get_user_settings(*c.states.user_settings);
  });
  add(r, "save_user_settings", Runs::Main, [](const Args& a, Context& c) {
    auto settings = a.get<infrastructure::settings::UserSettings>("settings");
    return infrastructure::settings::save_user_settings(*c.states.user_settings, settings);
  });
}

void register_window_commands(Router& r) {
  add(r, "reveal_file_in_folder", Runs::Main, [](const Args& a, Context&) {
    auto path = a.get<Text>("filePath");
    static std::shared_ptr<platform::shell::Revealer> revealer =
        platform::shell::desktop_revealer();
    return platform::shell::reveal_file_in_folder(*revealer, path);
  });
  add(r, "bring_window_to_front", Runs::Task, [](const Args&, Context& c) {
    return platform::shell::bring_window_to_front(shell_of(c), c.window_label);
  });
  add(r, "bring_window_to_front_and_navigate", Runs::Task, [](const Args& a, Context& c) {
    auto page = a.get<Text>("page");
    return platform::shell::bring_window_to_front_and_navigate(shell_of(c), c.window_label, page);
  });
  add(r, "get_app_version", Runs::Task,
      [](const Args&, Context& c) { return platform::shell::get_app_version(shell_of(c)); });
  add(r, "health_check", Runs::Task,
      [](const Args&, Context&) { return platform::shell::health_check(); });
}

}  // namespace

void register_commands(Router& router) {
  register_library_commands(router);
  register_database_draft_commands(router);
  register_file_store_commands(router);
  register_conversion_commands(router);
  register_settings_commands(router);
  register_window_commands(router);
}

}  // namespace tomeweave
