#include "pdf/mistral_ocr.h"

#include <gtest/gtest.h>

#include "pdf/workspace.h"
#include "quirewright/tests/book_testing.h"

namespace tomeweave::pdf::mistral_ocr {
namespace {

using quirewright::testing::read_file;
using quirewright::testing::ScratchDir;

TEST(WorkspaceNamesTest, CleanTitles) {
  EXPECT_EQ(workspace::clean_title("Über Kapitel 3: Teil/2"), "Über_Kapitel_3__Teil_2");
  EXPECT_EQ(workspace::clean_title("a_b.c-d"), "a_b_c-d");
  EXPECT_EQ(workspace::clean_title(""), "");
  EXPECT_EQ(workspace::clean_title(std::string(80, 'x'), 50), std::string(50, 'x'));
  EXPECT_EQ(workspace::clean_title("Linear Algebra: Notes", 50), "Linear_Algebra__Notes");
  EXPECT_EQ(workspace::utc_stamp(std::chrono::system_clock::from_time_t(1706745599)),
            "20240131_235959");
}

TEST(MistralDumpsTest, JsonAndMarkdownUnderTheDataFolder) {
  ScratchDir dir;
  platform::dirs::FixedDirs dirs;
  dirs.application_support_dir = dir.path();
  auto json = save_mistral_json_response(MistralOcrResponse{}, "A: B", dirs);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(json->parent_path(), dir.path() / "Corvallo" / "debug" / "mistral_ocr");
  EXPECT_TRUE(json->filename().string().starts_with("A__B_"));
  EXPECT_TRUE(json->filename().string().ends_with("_response.json"));
  EXPECT_EQ(read_file(*json), "{\n  \"pages\": []\n}");

  MistralOcrResponse one{{{2, "md", {{"i", 1, 2, 3, 4, "QQ=="}}}}};
  auto full = save_mistral_json_response(one, "t", dirs);
  ASSERT_TRUE(full);
  EXPECT_NE(read_file(*full).find("\"index\": 2,\n      \"markdown\": \"md\""), std::string::npos)
      << read_file(*full);
  auto md = save_mistral_debug_output("# text", "t", dirs);
  ASSERT_TRUE(md);
  EXPECT_EQ(read_file(*md), "# text");

  platform::dirs::FixedDirs blocked;
  dir.write("file", "x");
  blocked.application_support_dir = dir.path() / "file";
  auto failed = save_mistral_debug_output("x", "t", blocked);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with(
      "File operation error: Failed to create debug directory: "));
}

}  // namespace
}  // namespace tomeweave::pdf::mistral_ocr
