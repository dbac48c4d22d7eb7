#include "pdf/mistral_ocr.h"

#include <fmt/format.h>

#include <system_error>

#include "pdf/workspace.h"
#include "platform/files/files.h"
#include "platform/html/text_forms.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace tomeweave::pdf::mistral_ocr {
namespace {

// What the dumps already hold, their own files only (a link is not followed).
std::uint64_t held_bytes(const std::filesystem::path& folder) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code size_error;
    if (it->symlink_status(size_error).type() != std::filesystem::file_type::regular) continue;
    const auto size = it->file_size(size_error);
    if (!size_error) bytes += size;
  }
  return bytes;
}

[[nodiscard]] AppResult<std::filesystem::path> dump_folder(const platform::dirs::Dirs& dirs) {
  const std::filesystem::path folder = workspace::data_folder(dirs) / "debug" / "mistral_ocr";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return tl::unexpected(
        AppError::file_operation("Failed to create debug directory: " + ec.message()));
  }
  if (const std::uint64_t held = held_bytes(folder); held >= kMaxDumpFolderBytes) {
    return tl::unexpected(AppError::file_operation(fmt::format(
        "the debug folder already holds {} MiB of OCR dumps, the most it keeps", held >> 20)));
  }
  return folder;
}

// Takes `text` as far as the budget still allows, never cutting a character.
std::string_view within(std::string_view text, std::uint64_t& budget) {
  std::size_t n = text.size();
  if (n > budget) {
    n = static_cast<std::size_t>(budget);
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  budget -= n;
  return text.substr(0, n);
}

// The dump is written into a file of its own and only then given its name: a second
// conversion of the same title within the same second takes "<name>_2", as its work folder
// does, instead of replacing this one.
template <typename Write>
[[nodiscard]] tl::expected<std::filesystem::path, std::string> publish(
    const std::filesystem::path& folder, const std::string& name, std::string_view suffix,
    Write&& write) {
  auto pending = platform::files::PendingFile::create(folder, "." + name + ".tmp-");
  if (!pending) return tl::unexpected(pending.error().message());
  if (auto mode = pending->set_mode(platform::files::default_file_mode()); !mode) {
    return tl::unexpected(mode.error().message());
  }
  if (auto written = write(*pending); !written) return tl::unexpected(written.error().message());
  for (int n = 1;; ++n) {
    std::filesystem::path target = folder / (n == 1 ? name : name + "_" + std::to_string(n)) +=
        std::string(suffix);
    auto published = pending->publish(target);
    if (published) return target;
    if (published.error() != std::errc::file_exists || n >= 1000) {
      return tl::unexpected(published.error().message());
    }
  }
}

std::string dump_name(std::string_view title) {
  return workspace::clean_title(title) + "_" + workspace::utc_stamp();
}

}  // namespace

AppResult<std::filesystem::path> save_mistral_json_response(const MistralOcrResponse& response,
                                                            std::string_view title,
                                                            const platform::dirs::Dirs& dirs) {
  auto folder = dump_folder(dirs);
  if (!folder) return tl::unexpected(folder.error());
  // Written a page at a time, in the form the whole reply would take, so that the dump costs
  // the memory of one page, not a second copy of the reply.
  std::uint64_t budget = kMaxDumpBytes;
  std::optional<std::string> unwritable;
  auto written =
      publish(*folder, dump_name(title), "_response.json",
              [&](platform::files::PendingFile& file) -> platform::files::Result<void> {
                if (response.pages.empty())
                  return file.write(std::string_view("{\n  \"pages\": []\n}"));
                if (auto head = file.write(std::string_view("{\n  \"pages\": [\n")); !head)
                  return head;
                for (std::size_t i = 0; i < response.pages.size(); ++i) {
                  const MistralPage& from = response.pages[i];
                  MistralPage page{from.index, std::string(within(from.markdown, budget)), {}};
                  for (const MistralImage& image : from.images) {
                    page.images.push_back({image.id, image.top_left_x, image.top_left_y,
                                           image.bottom_right_x, image.bottom_right_y,
                                           std::string(within(image.image_base64, budget))});
                  }
                  auto value = platform::json::try_to_value(page);
                  if (!value) {
                    unwritable = value.error();
                    return {};
                  }
                  std::string text = "    ";
                  for (char c : platform::json::write_pretty(*value)) {
                    text += c;
                    if (c == '\n') text += "    ";
                  }
                  text += i + 1 < response.pages.size() ? ",\n" : "\n";
                  if (auto put = file.write(text); !put) return put;
                }
                return file.write(std::string_view("  ]\n}"));
              });
  if (unwritable) {
    return tl::unexpected(AppError::internal("Failed to serialize OCR response: " + *unwritable));
  }
  if (!written) {
    return tl::unexpected(
        AppError::file_operation("Failed to write JSON debug file: " + written.error()));
  }
  platform::log::info(kLogTarget, "Saved Mistral OCR JSON response to: {}",
                      platform::html::quoted(*written));
  return *written;
}

AppResult<std::filesystem::path> save_mistral_debug_output(std::string_view markdown,
                                                           std::string_view title,
                                                           const platform::dirs::Dirs& dirs) {
  auto folder = dump_folder(dirs);
  if (!folder) return tl::unexpected(folder.error());
  std::uint64_t budget = kMaxDumpBytes;
  auto written = publish(*folder, dump_name(title), ".md", [&](platform::files::PendingFile& file) {
    return file.write(within(markdown, budget));
  });
  if (!written) {
    return tl::unexpected(
        AppError::file_operation("Failed to write debug file: " + written.error()));
  }
  platform::log::info(kLogTarget, "Saved Mistral OCR debug output to: {}",
                      platform::html::quoted(*written));
  return *written;
}

}  // namespace tomeweave::pdf::mistral_ocr
