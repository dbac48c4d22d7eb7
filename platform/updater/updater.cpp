#include "platform/updater/updater.h"

#include <fmt/format.h>

#include "platform/files/files.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/updater/archive.h"
#include "platform/updater/version_note.h"

namespace platform::updater {
namespace {

namespace json = platform::json;

[[nodiscard]] tl::expected<std::string, std::string> text_member(const json::Object& object,
                                                                 std::string_view key,
                                                                 std::string_view where) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return tl::unexpected(fmt::format("missing field `{}`{}", key, where));
  if (!value->is_string()) {
    return tl::unexpected(fmt::format("invalid type: {}, expected a string for `{}`{}",
                                      json::describe(*value), key, where));
  }
  return value->get_string();
}

[[nodiscard]] tl::expected<std::optional<std::string>, std::string> optional_text(
    const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return tl::unexpected(
        fmt::format("invalid type: {}, expected a string for `{}`", json::describe(*value), key));
  }
  return std::optional<std::string>(value->get_string());
}

}  // namespace

tl::expected<Update, std::string> parse_manifest(std::string_view text, std::string_view target) {
  auto parsed = json::parse(text, {.max_depth = 16});
  if (!parsed)
    return tl::unexpected(fmt::format("invalid update manifest: {}", parsed.error().to_string()));
  if (!parsed->is_object())
    return tl::unexpected(std::string("invalid update manifest: not an object"));
  const json::Object& root = parsed->get_object();
  Update update;
  auto version = text_member(root, "version", "");
  if (!version) return tl::unexpected(version.error());
  update.version = *version;
  auto notes = optional_text(root, "notes");
  if (!notes) return tl::unexpected(notes.error());
  update.notes = *notes;
  auto date = optional_text(root, "pub_date");
  if (!date) return tl::unexpected(date.error());
  if (*date) {
    if (auto ok = check_rfc3339(**date); !ok) {
      return tl::unexpected(fmt::format("invalid value for `pub_date`: {}", ok.error()));
    }
  }
  update.pub_date = *date;

  const json::Value* platforms = root.find("platforms");
  const json::Object* entry = nullptr;
  std::string where;
  if (platforms != nullptr) {
    if (!platforms->is_object()) {
      return tl::unexpected(fmt::format("invalid type: {}, expected an object for `platforms`",
                                        json::describe(*platforms)));
    }
    const json::Value* found = platforms->get_object().find(target);
    if (found == nullptr) {
      return tl::unexpected(fmt::format(
          "the platform `{}` was not found in the response `platforms` object", target));
    }
    if (!found->is_object()) {
      return tl::unexpected(fmt::format("invalid type: {}, expected an object for `{}`",
                                        json::describe(*found), target));
    }
    entry = &found->get_object();
    where = fmt::format(" in `platforms.{}`", target);
  } else {
    entry = &root;
  }
  auto url = text_member(*entry, "url", where);
  if (!url) return tl::unexpected(url.error());
  auto signature = text_member(*entry, "signature", where);
  if (!signature) return tl::unexpected(signature.error());
  update.url = *url;
  update.signature = *signature;
  return update;
}

tl::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                   std::string_view contents) {
  const std::filesystem::path folder = executable.parent_path();
  auto pending =
      files::PendingFile::create(folder, "." + executable.filename().string() + ".update-");
  if (!pending) {
    return tl::unexpected(
        fmt::format("cannot write in {}: {}", folder.string(), pending.error().message()));
  }
  const std::string temp = pending->file().string();
  auto fail = [](std::string what, const std::error_code& error) {
    return tl::unexpected(fmt::format("{}: {}", what, error.message()));
  };
  if (auto written = pending->write(contents); !written) {
    return fail(fmt::format("cannot write {}", temp), written.error());
  }
  if (auto made = pending->set_mode(0755); !made) {
    return fail(fmt::format("cannot make {} executable", temp), made.error());
  }
  if (auto flushed = pending->finish(); !flushed) {
    return fail(fmt::format("cannot flush {}", temp), flushed.error());
  }
  // The running process keeps its own inode; the name now leads to the new program.
  if (auto replaced = pending->replace(executable); !replaced) {
    return fail(fmt::format("cannot replace {}", executable.string()), replaced.error());
  }
  return {};
}

tl::expected<Updater, std::string> Updater::create(Settings settings) {
  if (settings.endpoint.rfind("https://", 0) != 0) {
    return tl::unexpected(fmt::format("the update endpoint must use https: {}", settings.endpoint));
  }
  auto key = parse_public_key(settings.pubkey);
  if (!key) return tl::unexpected(key.error());
  auto current = Version::parse(settings.current_version);
  if (!current) return tl::unexpected(current.error());
  if (settings.executable.empty() || !settings.executable.is_absolute()) {
    return tl::unexpected(std::string("the program's own path is unknown"));
  }
  return Updater(std::move(settings), *key, std::move(*current));
}

tl::expected<std::optional<Update>, std::string> Updater::check() const {
  auto reply = fetch(settings_.endpoint, "application/json", settings_.manifest_limits, {});
  if (!reply) return tl::unexpected(reply.error());
  if (reply->status == 204) return std::optional<Update>();
  if (!reply->ok()) {
    return tl::unexpected(fmt::format("the update manifest request failed with status: {}",
                                      platform::http::status_text(reply->status)));
  }
  auto update = parse_manifest(reply->body, settings_.target);
  if (!update) return tl::unexpected(update.error());
  auto offered = Version::parse(update->version);
  if (!offered)
    return tl::unexpected(fmt::format("invalid value for `version`: {}", offered.error()));
  if (compare(*offered, current_) <= 0) return std::optional<Update>();
  return std::optional<Update>(std::move(*update));
}

tl::expected<void, std::string> Updater::download_and_install(
    const Update& update, const ChunkCallback& on_chunk,
    const std::function<void()>& on_finished) const {
  auto announced = Version::parse(update.version);
  if (!announced)
    return tl::unexpected(fmt::format("invalid value for `version`: {}", announced.error()));
  auto reply = fetch(update.url, "application/octet-stream", settings_.download_limits, on_chunk);
  if (!reply) return tl::unexpected(reply.error());
  if (!reply->ok()) {
    return tl::unexpected(fmt::format("Download request failed with status: {}",
                                      platform::http::status_text(reply->status)));
  }
  if (on_finished) on_finished();
  if (auto verified = verify(key_, update.signature, reply->body); !verified) {
    return tl::unexpected(verified.error());
  }
  auto tar = gunzip(reply->body, settings_.max_executable_bytes + 1024 * 1024);
  if (!tar) return tl::unexpected(tar.error());
  auto executable = single_file_of_tar(*tar);
  if (!executable) return tl::unexpected(executable.error());
  if (executable->empty()) return tl::unexpected(std::string("the update archive's file is empty"));
  // The manifest's version is only a claim; the program says what it really is, and a genuine
  // older release offered under a newer number must not replace this one.
  auto carried_text = embedded_version(*executable);
  if (!carried_text) return tl::unexpected(carried_text.error());
  auto carried = Version::parse(*carried_text);
  if (!carried) {
    return tl::unexpected(
        fmt::format("the update's program names an invalid version: {}", carried.error()));
  }
  if (compare(*carried, *announced) != 0) {
    return tl::unexpected(fmt::format("the update's program is version {}, not the announced {}",
                                      *carried_text, update.version));
  }
  if (compare(*carried, current_) <= 0) {
    return tl::unexpected(fmt::format("the update's program is version {}, not newer than {}",
                                      *carried_text, settings_.current_version));
  }
  return replace_executable(settings_.executable, *executable);
}

tl::expected<platform::http::Response, std::string> Updater::fetch(
    const std::string& url, std::string_view accept, const FetchLimits& limits,
    const ChunkCallback& on_chunk) const {
  platform::http::ClientBuilder builder;
  builder.https_only(true)
      .timeout(limits.total_timeout)
      .connect_timeout(limits.connect_timeout)
      .stall_timeout(limits.stall_timeout)
      .trusted_certificates(settings_.ca_pem);
  if (!settings_.user_agent.empty()) builder.user_agent(settings_.user_agent);
  auto client = builder.build();
  if (!client) return tl::unexpected(client.error());
  platform::http::Request request;
  request.url = url;
  request.headers = {{"Accept", std::string(accept)}};
  request.skip_error_body = true;
  request.max_body = static_cast<std::size_t>(limits.max_bytes);
  request.on_body_chunk = on_chunk;
  auto reply = client->send(request);
  if (!reply) {
    if (reply.error().kind == platform::http::ErrorKind::TooLarge) {
      return tl::unexpected(
          fmt::format("the download exceeds the size limit of {} bytes", limits.max_bytes));
    }
    return tl::unexpected(
        fmt::format("error sending request for url ({}): {}", url, reply.error().message));
  }
  return std::move(*reply);
}

}  // namespace platform::updater
