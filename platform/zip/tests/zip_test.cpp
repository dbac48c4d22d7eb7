#include "platform/zip/zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "platform/handle/handle.h"

namespace {

using platform::zip::Method;
using platform::zip::ZipWriter;

struct Member {
  std::string name;
  std::string data;
  int method = 0;
};

// Reads the archive back with libzip, checking every member's CRC on the way.
std::vector<Member> read_back(const std::vector<std::uint8_t>& archive_bytes) {
  std::vector<Member> members;
  zip_error_t error;
  zip_error_init(&error);
  platform::handle::Owned<zip_source_t, &zip_source_free> source(
      zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error));
  platform::handle::Owned<zip_t, &zip_discard> archive(
      zip_open_from_source(source.get(), ZIP_CHECKCONS | ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    ADD_FAILURE() << "the archive does not open";
    return members;
  }
  // The open archive owns its source now.
  (void)source.release();
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_index(archive.get(), index, 0, &stat);
    std::string data(stat.size, '\0');
    platform::handle::Owned<zip_file_t, &zip_fclose> file(zip_fopen_index(archive.get(), index, 0));
    EXPECT_NE(file, nullptr) << stat.name;
    if (!file) continue;
    EXPECT_EQ(zip_fread(file.get(), data.data(), stat.size), static_cast<zip_int64_t>(stat.size));
    char rest;
    EXPECT_EQ(zip_fread(file.get(), &rest, 1), 0);  // the CRC is checked at the end
    members.push_back({stat.name, std::move(data), stat.comp_method});
  }
  return members;
}

TEST(ZipWriter, MembersGoToTheSinkAsAddedAndReadBackWhole) {
  std::vector<std::uint8_t> out;
  std::vector<std::size_t> sizes_seen;
  ZipWriter writer([&](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  });
  std::string big(300000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('b' + i % 13);
  ASSERT_TRUE(writer.add("mimetype", "application/epub+zip", Method::Stored));
  sizes_seen.push_back(out.size());
  ASSERT_TRUE(writer.add("OEBPS/ch\xC3\xA4pter.xhtml", big, Method::Deflated));
  sizes_seen.push_back(out.size());
  ASSERT_TRUE(writer.add("OEBPS/empty.css", "", Method::Deflated));
  ASSERT_TRUE(writer.finish());
  // Written before finish(): the archive streams rather than waits for its end.
  EXPECT_GT(sizes_seen[1], sizes_seen[0]);
  EXPECT_LT(sizes_seen[1], big.size() / 4);

  auto members = read_back(out);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "mimetype");
  EXPECT_EQ(members[0].data, "application/epub+zip");
  EXPECT_EQ(members[0].method, ZIP_CM_STORE);
  EXPECT_EQ(members[1].name, "OEBPS/ch\xC3\xA4pter.xhtml");
  EXPECT_EQ(members[1].data, big);
  EXPECT_EQ(members[1].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(members[2].data, "");
  // Readers find the mimetype at a fixed place: right after its 30-byte header and name.
  EXPECT_EQ(std::string(out.begin() + 30, out.begin() + 38), "mimetype");
  EXPECT_EQ(std::string(out.begin() + 38, out.begin() + 58), "application/epub+zip");
}

// Members packed apart (as workers do) make the same archive as members added whole.
TEST(ZipWriter, PackedMembersWriteTheSameArchiveAsAddedOnes) {
  std::string text(50000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 5) text[i] = static_cast<char>('a' + i % 17);
  auto archive = [&](bool packed) {
    std::vector<std::uint8_t> out;
    ZipWriter writer([&](std::span<const std::uint8_t> bytes) {
      out.insert(out.end(), bytes.begin(), bytes.end());
      return true;
    });
    for (Method method : {Method::Stored, Method::Deflated}) {
      const std::string name = method == Method::Stored ? "stored.txt" : "deflated.xhtml";
      if (packed) {
        auto member = ZipWriter::pack(text, method);
        EXPECT_TRUE(member);
        if (member) {
          EXPECT_TRUE(writer.add(name, *member));
        }
      } else {
        EXPECT_TRUE(writer.add(name, text, method));
      }
    }
    EXPECT_TRUE(writer.finish());
    return out;
  };
  const std::vector<std::uint8_t> packed = archive(true);
  EXPECT_EQ(packed, archive(false));
  auto members = read_back(packed);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].data, text);
  EXPECT_EQ(members[0].method, ZIP_CM_STORE);
  EXPECT_EQ(members[1].data, text);
  EXPECT_EQ(members[1].method, ZIP_CM_DEFLATE);
}

TEST(ZipWriter, AFailingSinkStopsTheWriterForGood) {
  int calls = 0;
  // The first member's header and body pass; the second member's header does not.
  ZipWriter writer([&](std::span<const std::uint8_t>) { return ++calls < 3; });
  EXPECT_TRUE(writer.add("a", "x", Method::Stored));
  auto failed = writer.add("b", "y", Method::Stored);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write failed");
  EXPECT_EQ(writer.finish().error(), "write failed");
}

}  // namespace
