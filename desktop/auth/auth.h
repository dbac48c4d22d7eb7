#pragma once
// The managed state through which commands reach the cloud service: the client behind a
// read-write lock (every operation holds the read side for its whole request) and the
// signed-in account's optional access token behind another.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "services/worker_client.h"

namespace tomeweave::auth {

class AuthManager {
 public:
  explicit AuthManager(services::worker_client::WorkerClient client)
      : client_(std::make_shared<Locked<services::worker_client::WorkerClient>>(std::move(client))),
        access_token_(std::make_shared<Locked<std::optional<std::string>>>()) {}

  // Sends a usage event; a failure is logged and goes no further.
  void report_analytics_event(std::string_view event_type) const;

  std::optional<std::string> get_access_token() const;
  void set_access_token(std::optional<std::string> token);

  // Runs f with the client under the read side of its lock.
  template <typename F>
  auto with_client(F&& f) const {
    std::shared_lock lock(client_->mutex);
    return std::forward<F>(f)(client_->value);
  }

 private:
  template <typename T>
  struct Locked {
    Locked() = default;
    explicit Locked(T v) : value(std::move(v)) {}
    mutable std::shared_mutex mutex;
    T value;
  };
  std::shared_ptr<Locked<services::worker_client::WorkerClient>> client_;
  std::shared_ptr<Locked<std::optional<std::string>>> access_token_;
};

}  // namespace tomeweave::auth
