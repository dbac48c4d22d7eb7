#include "quirewright/src/epub_package.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using quirewright::epub_generator::detail::EpubPackage;

// Member names: a picture met again under its name is stored once and the caller learns so, a
// document's name may not be taken twice, and a name that could leave the content folder is
// refused whatever was added before.
TEST(EpubPackage, NamesAreClaimedOnce) {
  std::vector<std::uint8_t> archive;
  platform::zip::ZipWriter writer([&](std::span<const std::uint8_t> bytes) {
    archive.insert(archive.end(), bytes.begin(), bytes.end());
    return true;
  });
  EpubPackage book;
  book.set_title("T");
  ASSERT_TRUE(book.begin(writer));
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  const std::string page = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body/></html>";

  auto first = book.add_resource("images/a.png", png, "image/png");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  const std::size_t size_after_first = archive.size();
  auto second = book.add_resource("images/a.png", png, "image/png");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(archive.size(), size_after_first);
  const std::string opf = book.package_document("urn:uuid:x", "2026-01-01T00:00:00Z");
  EXPECT_EQ(opf.find("images/a.png"), opf.rfind("images/a.png")) << opf;

  EXPECT_TRUE(book.add_document("chapter_1.xhtml", page, std::nullopt));
  auto again = book.add_document("chapter_1.xhtml", page, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "duplicate member name \"chapter_1.xhtml\"");
  // A document may not take a name a picture holds either.
  EXPECT_FALSE(book.add_document("images/a.png", page, std::nullopt));

  for (const char* bad : {"", "/abs.png", "../up.png", "a//b.png", "a\\b.png", "./a.png", "a/"}) {
    auto refused = book.add_resource(bad, png, "image/png");
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().find("invalid member name"), std::string::npos) << bad;
  }
  EXPECT_TRUE(book.finish("urn:uuid:x", "2026-01-01T00:00:00Z"));
}

}  // namespace
