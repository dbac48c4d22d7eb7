#include "commands/account.h"

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/auth.h"
#include "commands/row.h"

namespace tomeweave::commands {

std::vector<CommandSpec> account_commands() {
  using Text = std::string;
  return {
      // Sign-in and Kindle delivery, each one request to the cloud service.
      command<&auth::request_magic_link>("request_magic_link", Runs::Task, AsIs{},
                                         key<Text>("email")),
      command<&auth::check_magic_link_status>("check_magic_link_status", Runs::Task, AsIs{},
                                              key<Text>("token")),
      command<&auth::get_kindle_settings>("get_kindle_settings", Runs::Task, AsIs{}),
      command<&auth::set_kindle_email>("set_kindle_email", Runs::Task, AsIs{}, key<Text>("email")),
      command<&auth::send_epub_to_kindle>("send_epub_to_kindle", Runs::Task, AsIs{},
                                          key<std::filesystem::path>("epubPath"),
                                          key<Text>("bookTitle")),

      // Feed subscriptions, kept by the service.
      command<&auth::list_rss_subscriptions>("list_rss_subscriptions", Runs::Task, AsIs{}),
      command<&auth::add_rss_subscription>("add_rss_subscription", Runs::Task, AsIs{},
                                           key<Text>("url"), key<std::optional<Text>>("title"),
                                           key<Text>("frequency"), key<std::int32_t>("scheduleDay"),
                                           key<bool>("sendToKindle")),
      command<&auth::update_rss_subscription>(
          "update_rss_subscription", Runs::Task, AsIs{}, key<std::int64_t>("id"),
          key<Text>("frequency"), key<std::int32_t>("scheduleDay"), key<bool>("sendToKindle")),
      command<&auth::remove_rss_subscription>("remove_rss_subscription", Runs::Task, AsIs{},
                                              key<std::int64_t>("id")),

      // The e-mail store: small file work, but on a task, so that a store file that would make a
      // read wait can never hold up the windows.
      command<&auth::store_email>("store_email", Runs::Task, AsIs{}, key<Text>("email")),
      command<&auth::get_stored_email>("get_stored_email", Runs::Task, AsIs{}),
      command<&auth::clear_stored_email>("clear_stored_email", Runs::Task, AsIs{}),
  };
}

}  // namespace tomeweave::commands
