#include "epub_package.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "text_forms.h"
#include "zip_archive.h"

namespace quirewright::epub_generator::detail {
namespace {

constexpr std::string_view kNavTitle = "Table Of Contents";

constexpr std::string_view kContainerXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "  <rootfiles>\n"
    "    <rootfile full-path=\"OEBPS/content.opf\" "
    "media-type=\"application/oebps-package+xml\"/>\n"
    "  </rootfiles>\n"
    "</container>\n";

constexpr std::string_view kDisplayOptionsXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<display_options>\n"
    "  <platform name=\"*\">\n"
    "    <option name=\"specified-fonts\">true</option>\n"
    "  </platform>\n"
    "</display_options>\n";

// Manifest hrefs are URLs: member names with spaces or non-ASCII characters must be
// percent-encoded or a reading system looks for a different file.
std::string href_for(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return xml_escape(out);
}

bool contains_element(std::string_view xhtml, std::string_view name) {
  std::string open = fmt::format("<{}", name);
  for (std::size_t pos = xhtml.find(open); pos != std::string_view::npos;
       pos = xhtml.find(open, pos + 1)) {
    std::size_t after = pos + open.size();
    if (after >= xhtml.size()) return false;
    char c = xhtml[after];
    if (c == '>' || c == ' ' || c == '/' || c == '\n' || c == '\t' || c == '\r') return true;
  }
  return false;
}

struct TocNode {
  std::string title;
  std::string href;
  std::vector<TocNode> children;
};

// Chapters nest only under earlier chapters with a smaller level; the title page stays a leaf,
// so a book whose chapters start at level 2 does not hide them all under "Title Page". A jump
// from level 1 to 3 nests directly, without an empty level in between.
std::vector<TocNode> build_toc_tree(
    const std::vector<std::tuple<std::string, std::string, int, bool>>& flat) {
  std::vector<TocNode> roots;
  std::vector<std::pair<int, std::vector<std::size_t>>> stack;  // level, path of indices
  for (const auto& [title, href, level, leaf] : flat) {
    while (!stack.empty() && stack.back().first >= level) stack.pop_back();
    std::vector<TocNode>* siblings = &roots;
    std::vector<std::size_t> path;
    if (!stack.empty()) {
      path = stack.back().second;
      for (std::size_t index : path) siblings = &(*siblings)[index].children;
    }
    siblings->push_back(TocNode{title, href, {}});
    path.push_back(siblings->size() - 1);
    if (!leaf) stack.emplace_back(level, std::move(path));
  }
  return roots;
}

void write_nav_list(std::string& out, const std::vector<TocNode>& nodes, int depth) {
  std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  out += indent + "<ol>\n";
  for (const TocNode& node : nodes) {
    out += fmt::format("{}  <li><a href=\"{}\">{}</a>", indent, node.href, xml_escape(node.title));
    if (!node.children.empty()) {
      out += "\n";
      write_nav_list(out, node.children, depth + 2);
      out += indent + "  ";
    }
    out += "</li>\n";
  }
  out += indent + "</ol>\n";
}

void write_nav_points(std::string& out, const std::vector<TocNode>& nodes, int depth, int& order) {
  std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  for (const TocNode& node : nodes) {
    ++order;
    out += fmt::format(
        "{0}<navPoint id=\"navPoint-{1}\" playOrder=\"{1}\">\n"
        "{0}  <navLabel><text>{2}</text></navLabel>\n"
        "{0}  <content src=\"{3}\"/>\n",
        indent, order, xml_escape(node.title), node.href);
    write_nav_points(out, node.children, depth + 1, order);
    out += indent + "</navPoint>\n";
  }
}

int tree_depth(const std::vector<TocNode>& nodes) {
  int depth = 0;
  for (const TocNode& node : nodes) depth = std::max(depth, 1 + tree_depth(node.children));
  return depth;
}

std::string zip_message(zip_t* archive) { return zip_strerror(archive); }

tl::expected<void, std::string> add_member(zip_t* archive, const std::string& name,
                                           const void* data, std::size_t size, bool stored) {
  zip_archive::Source source(zip_source_buffer(archive, data, size, 0));
  if (!source) return tl::unexpected(zip_message(archive));
  zip_int64_t index = zip_file_add(archive, name.c_str(), source.get(), ZIP_FL_ENC_UTF_8);
  if (index < 0) return tl::unexpected(zip_message(archive));
  (void)source.release();  // the archive owns it now
  auto u_index = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, u_index, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0) {
    return tl::unexpected(zip_message(archive));
  }
  return {};
}

}  // namespace

std::string xml_escape(std::string_view raw, bool quotes) {
  const std::string text = text_forms::drop_non_xml_chars(raw);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (quotes && c == '"') {
      out += "&quot;";
    } else if (quotes && c == '\'') {
      out += "&#39;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

tl::expected<void, std::string> EpubPackage::claim_name(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
      path.find('\0') != std::string::npos) {
    return tl::unexpected(fmt::format("invalid member name \"{}\"", path));
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return tl::unexpected(fmt::format("invalid member name \"{}\"", path));
    }
    start = end + 1;
  }
  if (!names_.insert(path).second) return tl::unexpected(std::string("duplicate"));
  return {};
}

tl::expected<void, std::string> EpubPackage::add_resource(std::string path,
                                                          std::vector<std::uint8_t> bytes,
                                                          std::string media_type) {
  if (auto claimed = claim_name(path); !claimed) {
    if (claimed.error() == "duplicate") return {};
    return claimed;
  }
  resources_.push_back(Resource{std::move(path), std::move(bytes), std::move(media_type)});
  return {};
}

tl::expected<void, std::string> EpubPackage::add_title_page(std::string file_name,
                                                            std::string xhtml,
                                                            std::string toc_title) {
  if (auto claimed = claim_name(file_name); !claimed) return claimed;
  documents_.push_back(
      Document{std::move(file_name), std::move(xhtml), TocEntry{std::move(toc_title), 1}, true});
  return {};
}

tl::expected<void, std::string> EpubPackage::add_document(std::string file_name, std::string xhtml,
                                                          std::optional<TocEntry> toc) {
  if (auto claimed = claim_name(file_name); !claimed) return claimed;
  if (toc) toc->level = std::clamp<std::uint8_t>(toc->level, 1, 6);
  documents_.push_back(Document{std::move(file_name), std::move(xhtml), std::move(toc), false});
  return {};
}

std::string EpubPackage::package_document(std::string_view identifier,
                                          std::string_view modified) const {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"BookId\">\n"
      "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n";
  out +=
      fmt::format("    <dc:identifier id=\"BookId\">{}</dc:identifier>\n", xml_escape(identifier));
  out += fmt::format("    <dc:title>{}</dc:title>\n", xml_escape(title_));
  for (const std::string& language : languages_) {
    out += fmt::format("    <dc:language>{}</dc:language>\n", xml_escape(language));
  }
  out += fmt::format("    <meta property=\"dcterms:modified\">{}</meta>\n", modified);
  if (!generator_.empty()) {
    out += fmt::format("    <meta name=\"generator\" content=\"{}\"/>\n", xml_escape(generator_));
  }
  out += "  </metadata>\n  <manifest>\n";
  out +=
      "    <item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
      "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
      "properties=\"nav\"/>\n"
      "    <item id=\"stylesheet\" href=\"stylesheet.css\" media-type=\"text/css\"/>\n";
  for (std::size_t i = 0; i < resources_.size(); ++i) {
    out += fmt::format("    <item id=\"res_{}\" href=\"{}\" media-type=\"{}\"/>\n", i + 1,
                       href_for(resources_[i].path), xml_escape(resources_[i].media_type));
  }
  for (std::size_t i = 0; i < documents_.size(); ++i) {
    const Document& doc = documents_[i];
    std::vector<std::string_view> properties;
    if (contains_element(doc.xhtml, "svg")) properties.push_back("svg");
    if (contains_element(doc.xhtml, "math")) properties.push_back("mathml");
    std::string props =
        properties.empty() ? "" : fmt::format(" properties=\"{}\"", fmt::join(properties, " "));
    out += fmt::format(
        "    <item id=\"doc_{}\" href=\"{}\" media-type=\"application/xhtml+xml\"{}/>\n", i + 1,
        href_for(doc.file_name), props);
  }
  out += "  </manifest>\n  <spine toc=\"ncx\">\n";
  for (std::size_t i = 0; i < documents_.size(); ++i) {
    out += fmt::format("    <itemref idref=\"doc_{}\"/>\n", i + 1);
  }
  out += "  </spine>\n</package>\n";
  return out;
}

namespace {

std::vector<TocNode> toc_tree(const auto& documents) {
  std::vector<std::tuple<std::string, std::string, int, bool>> flat;
  for (const auto& doc : documents) {
    if (!doc.toc) continue;
    flat.emplace_back(doc.toc->title, href_for(doc.file_name), doc.toc->level, doc.title_page);
  }
  return build_toc_tree(flat);
}

}  // namespace

std::string EpubPackage::ncx_document(std::string_view identifier) const {
  std::vector<TocNode> tree = toc_tree(documents_);
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">\n"
      "  <head>\n"
      "    <meta name=\"dtb:uid\" content=\"{}\"/>\n"
      "    <meta name=\"dtb:depth\" content=\"{}\"/>\n"
      "    <meta name=\"dtb:totalPageCount\" content=\"0\"/>\n"
      "    <meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n"
      "  </head>\n"
      "  <docTitle><text>{}</text></docTitle>\n"
      "  <navMap>\n",
      xml_escape(identifier), std::max(1, tree_depth(tree)), xml_escape(title_));
  int order = 0;
  write_nav_points(out, tree, 2, order);
  out += "  </navMap>\n</ncx>\n";
  return out;
}

std::string EpubPackage::nav_document() const {
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
      "<head>\n"
      "  <meta charset=\"UTF-8\"/>\n"
      "  <title>{0}</title>\n"
      "</head>\n"
      "<body>\n"
      "  <nav epub:type=\"toc\" id=\"toc\">\n"
      "    <h1>{0}</h1>\n",
      kNavTitle);
  write_nav_list(out, toc_tree(documents_), 2);
  out += "  </nav>\n";
  auto title_page = std::find_if(documents_.begin(), documents_.end(),
                                 [](const Document& d) { return d.title_page; });
  if (title_page != documents_.end()) {
    out += fmt::format(
        "  <nav epub:type=\"landmarks\" id=\"landmarks\" hidden=\"hidden\">\n"
        "    <ol>\n"
        "      <li><a epub:type=\"titlepage\" href=\"{}\">{}</a></li>\n"
        "    </ol>\n"
        "  </nav>\n",
        href_for(title_page->file_name), xml_escape(title_page->toc->title));
  }
  out += "</body>\n</html>\n";
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> EpubPackage::generate(
    std::string_view identifier, std::string_view modified) const {
  // The archive reads from these buffers only when it is closed, so they must outlive it.
  const std::string opf = package_document(identifier, modified);
  const std::string ncx = ncx_document(identifier);
  const std::string nav = nav_document();
  static constexpr std::string_view kMimetype = "application/epub+zip";

  // The buffer outlives the archive written into it: the bytes are read back after the close.
  zip_archive::Error error;
  zip_archive::Source buffer(zip_source_buffer_create(nullptr, 0, 0, error.get()));
  if (!buffer) return tl::unexpected(error.text());
  zip_archive::Archive archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, error.get()));
  if (!archive) return tl::unexpected(error.text());
  zip_source_keep(buffer.get());

  auto add = [&](const std::string& name, std::string_view data, bool stored) {
    return add_member(archive.get(), name, data.data(), data.size(), stored);
  };
  // Readers identify the container by a stored "mimetype" as the very first member.
  if (auto r = add("mimetype", kMimetype, true); !r) return tl::unexpected(r.error());
  if (auto r = add("META-INF/container.xml", kContainerXml, false); !r) {
    return tl::unexpected(r.error());
  }
  if (auto r = add("META-INF/com.apple.ibooks.display-options.xml", kDisplayOptionsXml, false);
      !r) {
    return tl::unexpected(r.error());
  }
  if (auto r = add("OEBPS/stylesheet.css", stylesheet_, false); !r)
    return tl::unexpected(r.error());
  for (const Resource& resource : resources_) {
    // Raster images are compressed already; deflating them again only costs time.
    bool stored = resource.media_type == "image/jpeg" || resource.media_type == "image/png" ||
                  resource.media_type == "image/gif" || resource.media_type == "image/webp";
    if (auto r = add_member(archive.get(), "OEBPS/" + resource.path, resource.bytes.data(),
                            resource.bytes.size(), stored);
        !r) {
      return tl::unexpected(r.error());
    }
  }
  for (const Document& doc : documents_) {
    if (auto r = add("OEBPS/" + doc.file_name, doc.xhtml, false); !r) {
      return tl::unexpected(r.error());
    }
  }
  if (auto r = add("OEBPS/content.opf", opf, false); !r) return tl::unexpected(r.error());
  if (auto r = add("OEBPS/toc.ncx", ncx, false); !r) return tl::unexpected(r.error());
  if (auto r = add("OEBPS/nav.xhtml", nav, false); !r) return tl::unexpected(r.error());

  if (auto committed = zip_archive::commit(archive); !committed) {
    return tl::unexpected(committed.error());
  }

  if (zip_source_open(buffer.get()) != 0) {
    return tl::unexpected(std::string(zip_error_strerror(zip_source_error(buffer.get()))));
  }
  zip_archive::OpenSource reading(buffer.get());
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_source_read(buffer.get(), chunk, sizeof chunk);
    if (n < 0)
      return tl::unexpected(std::string(zip_error_strerror(zip_source_error(buffer.get()))));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

}  // namespace quirewright::epub_generator::detail
