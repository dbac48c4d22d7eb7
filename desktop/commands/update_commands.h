#pragma once
// The update commands the front end's update checker calls: whether a newer release is
// published, and installing it. Neither fails the call: every outcome is a reply with
// `success` and a `message`, except a successful installation, after which the program
// relaunches as the new version and never answers.

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/updater/updater.h"

namespace tomeweave::updates {

struct UpdateResponse {
  bool success = false;
  std::string message;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> body;
  std::optional<std::string> date;
  std::optional<std::string> manual_download_url;  // no path fills it
};

constexpr auto json_record(platform::json::Tag<UpdateResponse>) {
  using platform::json::field;
  return platform::json::record<UpdateResponse>(
      "UpdateResponse", field("success", &UpdateResponse::success),
      field("message", &UpdateResponse::message), field("available", &UpdateResponse::available),
      field("version", &UpdateResponse::version), field("body", &UpdateResponse::body),
      field("date", &UpdateResponse::date),
      field("manual_download_url", &UpdateResponse::manual_download_url));
}

struct InstallUpdateResponse {
  bool success = false;
  std::string message;
};

constexpr auto json_record(platform::json::Tag<InstallUpdateResponse>) {
  using platform::json::field;
  return platform::json::record<InstallUpdateResponse>(
      "InstallUpdateResponse", field("success", &InstallUpdateResponse::success),
      field("message", &InstallUpdateResponse::message));
}

// Builds a fresh updater for each call; fails when its settings are unusable.
using UpdaterFactory = std::function<tl::expected<platform::updater::Updater, std::string>()>;

UpdateResponse check_for_updates(const UpdaterFactory& make_updater);

// After a successful installation `relaunch` runs with the replaced executable's path; in the
// program it does not return (the process becomes the new version or ends with status 0).
// When it does return, so does this, with nothing.
std::optional<InstallUpdateResponse> install_update(
    const UpdaterFactory& make_updater,
    const std::function<void(const std::filesystem::path& executable)>& relaunch);

// What the program's updater is built from: the values compiled into this build.
struct BuildSettings {
  std::string_view endpoint;
  std::string_view pubkey;
  std::string_view ca_pem;
  std::string_view product_name;
  std::string_view version;
};

// The running executable as the kernel knows it; empty once the file has been replaced or
// removed, since the name then leads elsewhere.
std::filesystem::path running_executable();

platform::updater::Settings updater_settings(const BuildSettings& build,
                                             const std::filesystem::path& executable);

}  // namespace tomeweave::updates
