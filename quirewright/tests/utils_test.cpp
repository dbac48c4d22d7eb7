#include "quirewright/src/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/html/markup_scan.h"
#include "platform/regex/regex.h"

#include "tests/support/scratch_folder.h"

namespace quirewright::utils {
namespace {

namespace fs = std::filesystem;

using tomeweave::testing::read_file;

// Each fixture pair "<name>.in.html" / "<name>.out.html" is one golden case; the name's
// prefix picks the function under test.
TEST(CleanupGolden, FixturesMatch) {
  int cases = 0;
  for (const auto& entry : fs::directory_iterator("tests/fixtures/cleanup")) {
    std::string name = entry.path().filename().string();
    const std::string suffix = ".in.html";
    if (!name.ends_with(suffix)) continue;
    std::string stem = name.substr(0, name.size() - suffix.size());
    std::string input = read_file(entry.path());
    std::string expected = read_file(entry.path().parent_path() / (stem + ".out.html"));
    std::string actual =
        stem.starts_with("headings_") ? normalize_headings(input) : clean_conflicting_html(input);
    EXPECT_EQ(actual, expected) << stem;
    ++cases;
  }
  EXPECT_GT(cases, 0) << "no fixtures found; tests must run from the library folder";
}

TEST(Cleanup, PassesRunInOrderOnEachOthersResult) {
  // The srcset removal brings the page id next to the tag name; the anchor becomes empty only
  // after <main> is gone from inside it.
  EXPECT_EQ(
      clean_conflicting_html("<a name='n'><main></main></a><p srcset='x'id='readability-page-1'>"),
      "<p>");
}

TEST(Cleanup, AttributesGoFromTagsNeverFromText) {
  // A page that teaches markup shows the attributes as text; only real tags lose them.
  const std::string sample =
      "<pre><code>&lt;img srcset=\"a.png 2x\" id=\"readability-page-1\"&gt;</code></pre>"
      "<p>Write srcset='a.png 2x' or id = 'readability-page-1' > there</p>";
  EXPECT_EQ(clean_conflicting_html(sample), sample);
  EXPECT_EQ(clean_conflicting_html("<p title='a>b' id='readability-page-1'>srcset='x'</p>"
                                   "<img alt=\"x\" srcset=\"s\" src=\"i.png\">"),
            "<p title='a>b'>srcset='x'</p><img alt=\"x\" src=\"i.png\">");
}

// Comments, attribute values and the raw text of script, style, textarea and xmp are not
// markup: the passes leave what looks like a tag there as it is, and it counts for no heading
// level.
TEST(Cleanup, CommentsValuesAndRawTextKeepWhatLooksLikeMarkup) {
  const std::string raw =
      "<!-- <main> <img src='a&amp;b'> --><textarea><main></main></textarea>"
      "<p title=\"<main> srcset='x'\" data-x=\"<a name='n'></a>\">t</p>"
      "<script>var s = \"<img src='c&amp;d' srcset='e'>\";</script><xmp><h1>x</h1></xmp>";
  EXPECT_EQ(clean_conflicting_html(raw), raw);
  EXPECT_EQ(normalize_headings("<!-- <h1> --><h2 title='<h1>'>a</h2><script>x='<h1>'</script>"
                               "<xmp><h1>b</h1></xmp><h4>c</h4>"),
            "<!-- <h1> --><h3 title='<h1>'>a</h3><script>x='<h1>'</script>"
            "<xmp><h1>b</h1></xmp><h4>c</h4>");
}

// An empty anchor is a link's target when a link of the page leads to its name or id, in any
// spelling of the fragment; only the others go. A look-alike in a comment, a value or another
// attribute is no link.
TEST(Cleanup, EmptyAnchorsThatLinksLeadToStay) {
  struct Case {
    const char* name;
    const char* html;
    const char* cleaned;
  };
  const Case cases[] = {
      {"by_name", "<a href=\"#NAME\">NAME</a><a name=\"NAME\"></a><h2>NAME</h2>",
       "<a href=\"#NAME\">NAME</a><a name=\"NAME\"></a><h2>NAME</h2>"},
      {"by_id", "<a id='s1' name='x'> </a><p><a href='#s1'>1</a></p>",
       "<a id='s1' name='x'> </a><p><a href='#s1'>1</a></p>"},
      {"escaped_fragment", "<a name=\"REPORTING BUGS\"></a><a href='#REPORTING%20BUGS'>r</a>",
       "<a name=\"REPORTING BUGS\"></a><a href='#REPORTING%20BUGS'>r</a>"},
      {"unquoted_href_upper_case", "<A HREF=#f1>1</A><a name='f1'></a>",
       "<A HREF=#f1>1</A><a name='f1'></a>"},
      {"others_go", "<a name='kept'></a><a name='gone'></a><a href='#kept'>k</a>",
       "<a name='kept'></a><a href='#kept'>k</a>"},
      {"another_page_is_no_target", "<a name='n'></a><a href='other.html#n'>o</a>",
       "<a href='other.html#n'>o</a>"},
      {"look_alikes_are_no_links",
       "<a name='n'></a><!-- <a href='#n'> --><p title=\"href='#n'\" data-href='#n'>href=#n</p>",
       "<!-- <a href='#n'> --><p title=\"href='#n'\" data-href='#n'>href=#n</p>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_conflicting_html(c.html), c.cleaned) << c.name;
  }
}

// The <main> wrappers as two passes remove them, each over a view of the markup read afresh.
std::string main_tags_removed_pass_by_pass(std::string text) {
  using platform::regex::Regex;
  const Regex open = Regex::fixed("<main[^>]*>");
  const Regex close = Regex::fixed("</main>");
  if (text.find("<main") != std::string::npos) {
    text = open.replace_all_in_view(text, platform::html::markup_view(text), "");
  }
  if (text.find("</main>") != std::string::npos) {
    text = close.replace_all_in_view(text, platform::html::markup_view(text), "");
  }
  return text;
}

// The cleaning and the renumbering together read the markup once where the <main> tags they cut
// leave the rest of it read as before, and afresh where they do not: a "<" left as text just
// before a cut, a tag inside another's attributes, an end tag inside a start tag, tags in
// comments, values and raw text. Either way the page comes out as the passes one after the other
// make it.
TEST(Cleanup, CleaningAndRenumberingTogetherMatchThePassesInTurn) {
  const std::vector<std::string> fixed = {
      "<main><article><h2>a</h2><p>b</p></article></main>",
      "a<<main>b</main><h1>c</h1>",
      "a<<main>!-- <h2>x</h2> --><h4>y</h4>",
      "x</<main>main>y<h2>z</h2>",
      "</mai<main>n><h3>q</h3>",
      "<a </main><h2>t</h2></a>",
      "<main </main>><h2>u</h2>",
      "<main title='>'><h5>v</h5></main>",
      "<!--<main>--><main><h2>w</h2><textarea></main></textarea></main>",
      "<script><main></script></main><h4>s</h4>",
      "<p><main><h2>1</h2></main></p><h3>2</h3>",
      "<<</main>a<h2>b</h2>",
      "<main><main></main></main><h1>x</h1><h6>y</h6>",
      "ab<main",
      "<main><a name='n'></a><h2>x</h2><a href='#n'>n</a><a name='m'> </a></main>",
  };
  const std::vector<std::string_view> pieces = {"<main>",
                                                "</main>",
                                                "<main id='a>b'>",
                                                "<mainx>",
                                                "</mai",
                                                "n>",
                                                "<",
                                                "</",
                                                "<!",
                                                "<!--",
                                                "-->",
                                                ">",
                                                "'",
                                                "\"",
                                                "=",
                                                " ",
                                                "text",
                                                "<p>",
                                                "</p>",
                                                "<h2>",
                                                "</h2>",
                                                "<h5 class=x>",
                                                "</h5>",
                                                "<script>",
                                                "</script>",
                                                "<textarea>",
                                                "</textarea>",
                                                "<a ",
                                                "<b",
                                                "<?x",
                                                "<h"};
  std::mt19937 random(7);
  std::vector<std::string> pages = fixed;
  for (int n = 0; n < 4000; ++n) {
    std::string page;
    const int count = 1 + static_cast<int>(random() % 14);
    for (int k = 0; k < count; ++k) page += pieces[random() % pieces.size()];
    pages.push_back(std::move(page));
  }
  for (const std::string& page : pages) {
    if (page.find("name") != std::string::npos) continue;  // the anchors' pass is apart below
    const std::string removed = main_tags_removed_pass_by_pass(page);
    EXPECT_EQ(clean_conflicting_html(page), removed) << page;
    EXPECT_EQ(clean_and_normalize_headings(page), normalize_headings(removed)) << page;
  }
  EXPECT_EQ(clean_and_normalize_headings(fixed[0]), "<article><h3>a</h3><p>b</p></article>");
  EXPECT_EQ(clean_and_normalize_headings(fixed.back()),
            "<a name='n'></a><h3>x</h3><a href='#n'>n</a>");
}

TEST(Headings, FormatContentHeadingsIgnoresChapterNumber) {
  const std::string html = "<h2>a</h2><h5>b</h5>";
  EXPECT_EQ(format_content_headings(html, 1), normalize_headings(html));
  EXPECT_EQ(format_content_headings(html, 42), "<h3>a</h3><h4>b</h4>");
}

TEST(SanitizeFilename, ApplicationRule) {
  EXPECT_EQ(sanitize_filename("  \xC3\x9C"
                              "ber: Teil 1/2. "),
            "\xC3\x9C"
            "ber_ Teil 1_2_");
  EXPECT_EQ(sanitize_filename("???"), "___");
  EXPECT_EQ(sanitize_filename("a/b\\c:d"), "a_b_c_d");
  // An empty stem would give a hidden ".epub" that every such book overwrites.
  EXPECT_FALSE(sanitize_filename("   ").empty());
}

}  // namespace
}  // namespace quirewright::utils
