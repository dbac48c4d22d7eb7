// Any page in: the extractor ends (on deep and wide pages too), and whatever it keeps holds no
// script, no event handler and no script link.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/html/article.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  auto extractor = platform::html::ArticleExtractor::create(platform::html::parse_document(html),
                                                            "https://example.com/a/page.html");
  if (!extractor) __builtin_trap();
  auto article = extractor->extract();
  if (!article) return 0;
  auto kept = platform::html::parse_fragment(article->content);
  bool active = false;
  kept.root().walk([&](platform::html::Node& n) {
    if (n.is_element("script")) active = true;
    for (const auto& a : n.attributes()) {
      if (a.name.rfind("on", 0) == 0) active = true;
      if (a.name == "href" || a.name == "src") {
        std::string scheme;
        for (char c : a.value) {
          if (c == '\t' || c == '\n' || c == '\r') continue;
          if (scheme.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
          scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
          if (scheme.size() == 11) break;
        }
        if (scheme == "javascript:") active = true;
      }
    }
    return true;
  });
  if (active) __builtin_trap();
  return 0;
}
