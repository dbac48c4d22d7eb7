#pragma once
// The EPUB 3 packager behind the book assembly: it collects the documents and resources of one
// book and writes the container (mimetype, META-INF, OPF, NCX, navigation document) into memory.

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

  // `path` is relative to the content folder; it must already be a safe member name (no
  // absolute path, no "..", no backslash). A second resource under the same name is ignored.
  tl::expected<void, std::string> add_resource(std::string path, std::vector<std::uint8_t> bytes,
                                               std::string media_type);
  // The title page is listed in the landmarks and never adopts table-of-contents children.
  tl::expected<void, std::string> add_title_page(std::string file_name, std::string xhtml,
                                                 std::string toc_title);
  tl::expected<void, std::string> add_document(std::string file_name, std::string xhtml,
                                               std::optional<TocEntry> toc);

  // `identifier` is the book's urn:uuid, `modified` its UTC time stamp (CCYY-MM-DDThh:mm:ssZ).
  tl::expected<std::vector<std::uint8_t>, std::string> generate(std::string_view identifier,
                                                                std::string_view modified) const;

  std::string package_document(std::string_view identifier, std::string_view modified) const;
  std::string ncx_document(std::string_view identifier) const;
  std::string nav_document() const;

 private:
  struct Document {
    std::string file_name;
    std::string xhtml;
    std::optional<TocEntry> toc;
    bool title_page = false;
  };
  struct Resource {
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::string media_type;
  };

  tl::expected<void, std::string> claim_name(const std::string& path);

  std::string title_;
  std::string generator_;
  std::vector<std::string> languages_;
  std::string stylesheet_;
  std::vector<Resource> resources_;
  std::vector<Document> documents_;
  std::set<std::string> names_;
};

// XML escaping of & < > and, unless `quotes` is false (text the title page shows as typed),
// of both quotes; characters XML cannot carry are dropped first.
std::string xml_escape(std::string_view text, bool quotes = true);

}  // namespace quirewright::epub_generator::detail
