#include "pdf/preprocessor.h"

#include <gtest/gtest.h>

#include "pdf/tests/log_capture.h"

namespace tomeweave::pdf::preprocessor {
namespace {

std::vector<MistralPage> pages_of(const std::vector<std::string>& texts) {
  std::vector<MistralPage> pages;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    pages.push_back({static_cast<std::uint32_t>(i), texts[i], {}});
  }
  return pages;
}

std::vector<std::string> texts_of(const std::vector<MistralPage>& pages) {
  std::vector<std::string> texts;
  texts.reserve(pages.size());
  for (const auto& page : pages) texts.push_back(page.markdown);
  return texts;
}

std::string lines(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "\n") + part;
  return out;
}

TEST(PreprocessOcrPagesTest, RepeatedHeadersAndFooters) {
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::string log;  // empty: no detection line
  };
  // Five lines of body text no other page shares.
  auto body = [](int page) {
    std::string p = "p" + std::to_string(page);
    return lines({p + "l1", p + "l2", p + "l3", p + "l4", p + "l5"});
  };
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += (i == 8 ? "Journal" : "line" + std::to_string(i)) + "\n";
  const std::vector<Case> cases = {
      {"two pages are never compared",
       {"Journal\nA", "Journal\nB"},
       {"Journal\nA", "Journal\nB"},
       ""},
      {"a head on three long pages",
       {"Journal\n" + body(0) + "\nx", "Journal\n" + body(1) + "\ny",
        "Journal\n" + body(2) + "\nz"},
       {body(0) + "\nx", body(1) + "\ny", body(2) + "\nz"},
       "Detected 1 header line(s) and 0 footer line(s) to remove"},
      {"on short pages the head is a foot too",
       {"Journal\na", "Journal\nb", "Journal\nc"},
       {"a", "b", "c"},
       "Detected 1 header line(s) and 1 footer line(s) to remove"},
      {"a foot on half of four pages goes everywhere",
       {body(0) + "\nA\nFoot", body(1) + "\nB\nFoot", body(2) + "\nC", body(3) + "\nD"},
       {body(0) + "\nA", body(1) + "\nB", body(2) + "\nC", body(3) + "\nD"},
       "Detected 0 header line(s) and 1 footer line(s) to remove"},
      {"headings and one-byte lines stay, two digits go",
       {"# Part\n7\n12\n" + body(0), "# Part\n7\n12\n" + body(1), "# Part\n7\n12\n" + body(2)},
       {"# Part\n7\n" + body(0), "# Part\n7\n" + body(1), "# Part\n7\n" + body(2)},
       "Detected 1 header line(s) and 0 footer line(s) to remove"},
      {"a repeat within one page counts once",
       {"Dup\nDup\nDup\n" + body(0), "a\n" + body(1), "b\n" + body(2)},
       {"Dup\nDup\nDup\n" + body(0), "a\n" + body(1), "b\n" + body(2)},
       ""},
      {"the head text further down a page stays",
       {"Journal\n" + twenty, "Journal\n" + body(1) + "\n1", "Journal\n" + body(2) + "\n2"},
       {twenty.substr(0, twenty.size() - 1), body(1) + "\n1", body(2) + "\n2"},
       "Detected 1 header line(s) and 0 footer line(s) to remove"},
      {"with a detection every page loses its CRs",
       {"Journal\r\na\r\nb", "Journal\r\nc", "x\r\ny"},
       {"a\nb", "c", "x\ny"},
       "Detected 1 header line(s) and 1 footer line(s) to remove"},
      {"without one the CRs stay",
       {"a\r\nb", "c\r\nd", "e\r\nf"},
       {"a\r\nb", "c\r\nd", "e\r\nf"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    const auto in = pages_of(c.in);
    EXPECT_EQ(texts_of(preprocess_ocr_pages(in)), c.out);
    EXPECT_EQ(texts_of(in), c.in) << "the input is never changed";
    if (c.log.empty()) {
      EXPECT_FALSE(log.contains("Detected")) << log.text();
    } else {
      EXPECT_TRUE(log.contains("[tomeweave::pdf::preprocessor][INFO] " + c.log)) << log.text();
    }
  }
}

TEST(PreprocessOcrPagesTest, FootnoteBlocksAndMarks) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a definition first empties the page", "[^3]: See above.\nmore", ""},
      // Any line starting with a digit within five lines counts as a definition, so the rest of
      // the page goes, body text included.
      {"a mark followed by a digit line cuts the page",
       "Text\n[^1] note\nfoo\nbar\n1999 was a year\nmore text", "Text"},
      {"a mark without a definition only loses the mark", "[^1] no def\nplain\nplain",
       "no def\nplain\nplain"},
      {"blank lines and a rule above the block go with it", "Body\n\n---\n\n[^1]: def", "Body"},
      {"a spaced rule is text", "Body\n- - -\n[^1]: def", "Body\n- - -"},
      {"all three mark forms go, spaces stay", "a $^{2}$ b [^3] c <sup>4</sup> d", "a  b  c  d"},
      {"marks without digits stay", "[^a] and <sup>a</sup>", "[^a] and <sup>a</sup>"},
      {"other scripts' digits are digits", "x$^{\xD9\xA3}$ y", "x y"},
      {"empty base forms", "a${}^{1}$ b$\\{\\}^3$ c$ ^ {4} $", "a b c"},
      {"a real superscript or spaced digits stay", "$x^2$ and $^{ 4 }$", "$x^2$ and $^{ 4 }$"},
      {"the page is trimmed", "  text  \n", "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = preprocess_ocr_pages(pages_of({c.in}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].markdown, c.out);
  }
}

TEST(PreprocessOcrPagesTest, KeepsIndexAndImages) {
  std::vector<MistralPage> in{{7, "a [^1]", {{"img-0.jpeg", 1, 2, 3, 4, "QUJD"}}}};
  auto out = preprocess_ocr_pages(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, 7u);
  EXPECT_EQ(out[0].images, in[0].images);
  EXPECT_EQ(out[0].markdown, "a");
}

}  // namespace
}  // namespace tomeweave::pdf::preprocessor
