#pragma once
// The EPUB 3 packager behind the book assembly: each document and resource goes into the archive
// as it is added, and only what the package document and the contents need of them is kept.

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip/zip.h"

namespace quirewright::epub_generator::detail {

struct TocEntry {
  std::string title;
  std::uint8_t level = 1;
};

class EpubPackage {
 public:
  void set_title(std::string title) { title_ = std::move(title); }
  void set_generator(std::string generator) { generator_ = std::move(generator); }
  void add_language(std::string language) { languages_.push_back(std::move(language)); }
  void set_stylesheet(std::string css) { stylesheet_ = std::move(css); }

  // Writes the members every book opens with (mimetype first, stored, as readers require; the
  // container files; the stylesheet). Call once, after set_stylesheet() and before any add.
  [[nodiscard]] tl::expected<void, std::string> begin(platform::zip::ZipWriter& archive);
  // `path` is relative to the content folder; it must already be a safe member name (no
  // absolute path, no "..", no backslash). A second resource under the same name is ignored:
  // the result says whether this one was stored.
  [[nodiscard]] tl::expected<bool, std::string> add_resource(std::string path,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::string media_type);
  // The title page is listed in the landmarks and never adopts table-of-contents children.
  [[nodiscard]] tl::expected<void, std::string> add_title_page(std::string file_name,
                                                               std::string_view xhtml,
                                                               std::string toc_title);
  [[nodiscard]] tl::expected<void, std::string> add_document(std::string file_name,
                                                             std::string_view xhtml,
                                                             std::optional<TocEntry> toc);
  // A document packed on a worker with what the manifest says of it, so that the text need not
  // wait beside its packed form until the book takes it.
  struct PackedDocument {
    platform::zip::ZipWriter::Packed packed;
    bool svg = false;
    bool math = false;
  };
  [[nodiscard]] static tl::expected<PackedDocument, std::string> pack_document(
      std::string_view xhtml);
  [[nodiscard]] tl::expected<void, std::string> add_document(std::string file_name,
                                                             std::optional<TocEntry> toc,
                                                             const PackedDocument& document);

  // Writes the package document, the NCX and the navigation document and ends the archive.
  // `identifier` is the book's urn:uuid, `modified` its UTC time stamp (CCYY-MM-DDThh:mm:ssZ).
  [[nodiscard]] tl::expected<void, std::string> finish(std::string_view identifier,
                                                       std::string_view modified);

  std::string package_document(std::string_view identifier, std::string_view modified) const;
  std::string ncx_document(std::string_view identifier) const;
  std::string nav_document() const;

 private:
  struct Document {
    std::string file_name;
    std::optional<TocEntry> toc;
    bool title_page = false;
    bool svg = false;  // manifest properties, found while the text was at hand
    bool math = false;
  };
  struct Resource {
    std::string path;
    std::string media_type;
  };

  // Whether a valid member name was still free; an invalid one is the error.
  enum class Claim { Fresh, Taken };
  [[nodiscard]] tl::expected<Claim, std::string> claim_name(const std::string& path);
  [[nodiscard]] tl::expected<void, std::string> write_document(
      Document document, std::string_view xhtml,
      const platform::zip::ZipWriter::Packed* packed = nullptr);

  platform::zip::ZipWriter* archive_ = nullptr;
  std::string title_;
  std::string generator_;
  std::vector<std::string> languages_;
  std::string stylesheet_;
  std::vector<Resource> resources_;
  std::vector<Document> documents_;
  std::set<std::string> names_;
};

// XML escaping of & < > and, unless `quotes` is false (text the title page shows as typed), of
// '"'; characters XML cannot carry are dropped.
std::string xml_escape(std::string_view raw, bool quotes = true);

}  // namespace quirewright::epub_generator::detail
