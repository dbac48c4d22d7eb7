#include "auth/auth.h"

#include <mutex>

#include "platform/log/log.h"

namespace tomeweave::auth {
namespace {
constexpr std::string_view kLogTarget = "tomeweave::auth::auth";
}

void AuthManager::report_analytics_event(std::string_view event_type) const {
  auto result = with_client([&](const services::worker_client::WorkerClient& client) {
    return client.report_analytics_event(event_type);
  });
  if (!result) {
    platform::log::warn(kLogTarget, "Failed to report analytics event '{}': {}", event_type,
                        result.error().text());
  }
}

std::optional<std::string> AuthManager::get_access_token() const {
  std::shared_lock lock(access_token_->mutex);
  return access_token_->value;
}

void AuthManager::set_access_token(std::optional<std::string> token) {
  std::unique_lock lock(access_token_->mutex);
  access_token_->value = std::move(token);
}

}  // namespace tomeweave::auth
