#include "commands/update_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "platform/log/log.h"

namespace tomeweave::updates {
namespace {

constexpr std::string_view kLogTarget = "tomeweave";

UpdateResponse failure(std::string message) {
  UpdateResponse r;
  r.message = std::move(message);
  return r;
}

InstallUpdateResponse install_failure(std::string message) {
  return InstallUpdateResponse{false, std::move(message)};
}

// A download arrives in thousands of small pieces; the log gets a line whenever another tenth
// has arrived and otherwise at most one a second, never the same percentage twice.
class DownloadProgress {
 public:
  std::optional<std::uint64_t> advance(std::size_t chunk, std::optional<std::uint64_t> total,
                                       std::chrono::steady_clock::time_point now) {
    received_ += chunk;
    if (!total || *total == 0) return std::nullopt;
    const double exact = static_cast<double>(received_) * 100.0 / static_cast<double>(*total);
    const auto percent = static_cast<std::uint64_t>(std::trunc(exact));
    if (last_) {
      if (percent == *last_) return std::nullopt;
      const bool next_tenth = percent / 10 > *last_ / 10;
      if (!next_tenth && now - last_line_ < std::chrono::seconds(1)) return std::nullopt;
    }
    last_ = percent;
    last_line_ = now;
    return percent;
  }

 private:
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> last_;
  std::chrono::steady_clock::time_point last_line_;
};

}  // namespace

UpdateResponse check_for_updates(const UpdaterFactory& make_updater) {
  platform::log::info(kLogTarget, "Checking for updates...");
  auto updater = make_updater();
  if (!updater) {
    platform::log::error(kLogTarget, "Failed to get updater: {}", updater.error());
    return failure(fmt::format("Updater not available: {}", updater.error()));
  }
  auto found = updater->check();
  if (!found) {
    platform::log::error(kLogTarget, "Failed to check for updates: {}", found.error());
    return failure(fmt::format("Failed to check for updates: {}", found.error()));
  }
  UpdateResponse r;
  r.success = true;
  if (!*found) {
    platform::log::info(kLogTarget, "No updates available");
    r.message = "You're using the latest version";
    return r;
  }
  const platform::updater::Update& update = **found;
  platform::log::info(kLogTarget, "Update available: version {}", update.version);
  r.message = "Update available";
  r.available = true;
  r.version = update.version;
  r.body = update.notes;
  r.date = update.pub_date;
  return r;
}

std::optional<InstallUpdateResponse> install_update(
    const UpdaterFactory& make_updater,
    const std::function<void(const std::filesystem::path& executable)>& relaunch) {
  platform::log::info(kLogTarget, "Installing update...");
  auto updater = make_updater();
  if (!updater) {
    platform::log::error(kLogTarget, "Failed to get updater for installation: {}", updater.error());
    return install_failure(fmt::format("Updater not available: {}", updater.error()));
  }
  // The release installed is the one offered now, which may not be the one the user saw.
  auto found = updater->check();
  if (!found) {
    platform::log::error(kLogTarget, "Failed to check for updates before installing: {}",
                         found.error());
    return install_failure(fmt::format("Failed to check for updates: {}", found.error()));
  }
  if (!*found) return install_failure("No updates available to install");
  const platform::updater::Update& update = **found;
  platform::log::info(kLogTarget, "Downloading and installing update: version {}", update.version);

  DownloadProgress progress;
  auto on_chunk = [&progress](std::size_t chunk, std::optional<std::uint64_t> total) {
    if (auto percent = progress.advance(chunk, total, std::chrono::steady_clock::now())) {
      platform::log::info(kLogTarget, "Update download progress: {}%", *percent);
    }
  };
  auto on_finished = [] { platform::log::info(kLogTarget, "Update download completed"); };
  if (auto installed = updater->download_and_install(update, on_chunk, on_finished); !installed) {
    platform::log::error(kLogTarget, "Failed to install update: {}", installed.error());
    return install_failure(fmt::format("Failed to install update: {}", installed.error()));
  }
  platform::log::info(kLogTarget, "Update installed successfully, restarting...");
  relaunch(updater->settings().executable);
  return std::nullopt;
}

std::filesystem::path running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  constexpr std::string_view kGone = " (deleted)";
  const std::string text = exe.string();
  if (text.size() >= kGone.size() &&
      text.compare(text.size() - kGone.size(), kGone.size(), kGone) == 0) {
    return {};
  }
  return exe;
}

platform::updater::Settings updater_settings(const BuildSettings& build,
                                             const std::filesystem::path& executable) {
  platform::updater::Settings s;
  s.endpoint = std::string(build.endpoint);
  s.pubkey = std::string(build.pubkey);
  s.ca_pem = std::string(build.ca_pem);
  s.current_version = std::string(build.version);
  s.user_agent = fmt::format("{}/{}", build.product_name, build.version);
  s.executable = executable;
  return s;
}

}  // namespace tomeweave::updates
