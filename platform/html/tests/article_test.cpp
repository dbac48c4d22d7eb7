#include "platform/html/article.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/html/tests/word_overlap.h"

namespace platform::html {
namespace {

using word_overlap::Score;
using word_overlap::score;

constexpr std::string_view kPageUrl = "https://example.com/section/page.html";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Article extract(std::string_view html, std::string_view url = kPageUrl) {
  auto extractor = ArticleExtractor::create(parse_document(html), url);
  EXPECT_TRUE(extractor) << extractor.error();
  auto article = extractor->extract();
  EXPECT_TRUE(article) << article.error();
  return article ? *article : Article{};
}

TEST(Article, FindsTheArticleOnTheFixturePages) {
  struct Page {
    std::string name;
    double min_f1;
    std::string title;  // expected title, when the page is there to show where it comes from
  };
  // Pages shaped like the sites that went wrong: a guide in many step blocks, a wrapper whose
  // id merely contains "share", an article in sibling sections, a table layout with a data table
  // inside, a list of links that belongs to the article, metadata pushed into the body by a stray
  // element in the head, a title that only the JSON-LD holds; a manual's chapter whose first
  // section outweighs the others, a page made mostly of a definition list, and a story with
  // furniture set among its paragraphs (a promotion, related stories, a share bar, comments).
  const std::vector<Page> pages = {
      {"news", 0.8, "Council expands river ferry service"},
      {"blog", 0.8, ""},
      {"docs", 0.8, ""},
      {"lazy", 0.8, ""},
      {"footnotes", 0.8, ""},
      {"plain", 0.8, ""},
      {"howto", 0.97, "How to fix a wobbly chair"},
      {"share", 0.97, "Night trains to return to the coast next summer"},
      {"sections", 0.97, "How a forgotten plot became the city's favourite orchard"},
      {"tablelayout", 0.97, "Low Marsh and the rising tide"},
      {"linklist", 0.97, ""},
      {"strayhead", 0.97, "Mill Street bakery to close after forty years"},
      {"jsonld", 0.97, "Old observatory opens its telescope to the public"},
      {"manual", 0.97, ""},
      {"options", 0.97, ""},
      {"furniture", 0.97, "Harbour crane returns after a two-year restoration"},
  };
  double total = 0;
  for (const auto& page : pages) {
    const std::string base = "tests/fixtures/articles/" + page.name;
    Article article = extract(read_file(base + ".html"));
    Score s = score(article.text, read_file(base + ".txt"));
    std::printf("%-12s precision %.3f recall %.3f F1 %.3f\n", page.name.c_str(), s.precision,
                s.recall, s.f1);
    EXPECT_GE(s.f1, page.min_f1) << page.name << ": " << article.text;
    if (!page.title.empty()) {
      EXPECT_EQ(article.title, page.title) << page.name;
    }
    total += s.f1;
  }
  const double mean = total / static_cast<double>(pages.size());
  std::printf("mean F1 %.3f\n", mean);
  EXPECT_GE(mean, 0.95);
}

TEST(Article, TitleFollowsMetadataOrderThenTheTitleElementRules) {
  struct Case {
    std::string head;
    std::string title;
  };
  const std::string ld_open = R"(<script type="application/ld+json">)";
  const std::vector<Case> cases = {
      {R"(<meta property="og:title" content="Meta title"><title>Other - Site</title>)",
       "Meta title"},
      {R"(<meta property="og:title" content="OG"><meta name="DC.title" content="DC">)", "DC"},
      {R"(<meta property="og:title twitter:title" content="Both keys">)", "Both keys"},
      {R"(<meta name="twitter:title" content="Twitter"><meta name="parsely-title" content="P">)",
       "Twitter"},
      {ld_open + R"({"@context":"https://schema.org","@type":"NewsArticle","headline":"LD"})" +
           R"(</script><meta property="og:title" content="OG">)",
       "LD"},
      // Not an article type, or not schema.org: the metadata is not the page's title.
      {ld_open + R"({"@context":"https://schema.org","@type":"WebSite","name":"Site"})" +
           "</script><title>The page title itself here</title>",
       "The page title itself here"},
      {ld_open + R"({"@context":"https://other.org","@type":"Article","name":"X"})" +
           "</script><title>The page title itself here</title>",
       "The page title itself here"},
      {ld_open + R"({"@context":"https://schema.org","@graph":[{"@type":"WebPage","name":"W"},)" +
           R"({"@type":"BlogPosting","headline":"From the graph"}]})" + "</script>",
       "From the graph"},
      // The site's name goes only when enough of a title is left.
      {"<title>Why the river ferries stopped running | The Daily</title>",
       "Why the river ferries stopped running"},
      {"<title>A long article title | Site Name</title>", "A long article title | Site Name"},
      {"<title>The Daily: Why the river ferries stopped running</title>",
       "Why the river ferries stopped running"},
      {"<title>  Short  </title>", "  Short  "},
      {"<title> </title><title>The second title element</title>", "The second title element"},
      {"", ""},
  };
  const std::string body =
      "<body><article><p>" + std::string(300, 'x') + ", some text, more text.</p></article>";
  for (const auto& c : cases) {
    EXPECT_EQ(extract("<html><head>" + c.head + "</head>" + body).title, c.title) << c.head;
  }
  // A byte-order mark before the markup puts the head's metadata into the body.
  EXPECT_EQ(extract("\xEF\xBB\xBF<html><head><meta property='og:title' content='After a mark'>"
                    "</head>" +
                    body)
                .title,
            "After a mark");
}

TEST(Article, BylineAndTheTitleHeadingLeaveTheTextButTheBylineIsKept) {
  const std::string paragraph =
      "<p>The harbour master said the new breakwater, finished this spring after three years of "
      "work, has already kept the worst of the winter swell out of the inner basin.</p>";
  const std::string page =
      "<html><head><title>Breakwater keeps the winter swell out of the harbour</title></head>"
      "<body><article><h1>The breakwater keeps winter swell out of the harbour</h1>"
      "<div class='byline'>By <span itemprop='name'>Ada Marsh</span>, harbour reporter</div>" +
      paragraph + paragraph + paragraph + "<h2>Breakwater keeps the winter swell out</h2>" +
      paragraph + "</article></body></html>";
  Article a = extract(page);
  EXPECT_EQ(a.byline, "Ada Marsh");
  EXPECT_EQ(a.text.find("harbour reporter"), std::string::npos) << a.text;
  // Only the first heading that repeats the title goes.
  EXPECT_EQ(a.text.find("The breakwater keeps winter"), std::string::npos) << a.text;
  EXPECT_NE(a.content.find("Breakwater keeps the winter swell out</h2>"), std::string::npos);

  // A line of its own that holds the byline goes whole, date and all, from every attempt at a
  // post too short to be found at the first: the name is marked by a link to the author's page
  // or by a name of its own.
  for (const char* line : {"Posted on March 3, 2019 by <a href='/author/ada-marsh/'>Ada</a>",
                           "By <span class='author'>Ada</span> &middot; 3 March 2019"}) {
    Article c = extract(
        "<html><head><title>Breakwater</title></head><body><article><h1>Breakwater</h1>"
        "<div class='entry-meta'>" +
        std::string(line) + "</div><div class='entry-content'>" + paragraph +
        "</div></article></body></html>");
    EXPECT_EQ(c.byline, "Ada") << line;
    EXPECT_EQ(c.text.find("2019"), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("harbour master"), std::string::npos) << c.text;
  }

  // With the author in the metadata there is no byline to look for, so nothing that looks like
  // one leaves the text: neither the line nor an anchor whose id names an author.
  const std::string body = page.substr(page.find("<body>"));
  Article b = extract("<html><head><meta name='author' content='A. Marsh'></head>" +
                      body.substr(0, body.find("</article>")) +
                      "<p>Notes from <a id='author-notes' href='#n1'>the harbour master</a>."
                      "</p></article></body></html>");
  EXPECT_EQ(b.byline, "A. Marsh");
  EXPECT_NE(b.text.find("harbour reporter"), std::string::npos) << b.text;
  EXPECT_NE(b.content.find("id=\"author-notes\""), std::string::npos) << b.content;
}

TEST(Article, DataTablesStayAndLinkBarsGo) {
  const std::string paragraph =
      "<p>The survey counted the birds on the estuary every month, and the figures below show "
      "how the winter flocks have changed since the new sea wall was built upstream.</p>";
  const std::string page =
      "<html><body><div class='content'>" + paragraph + paragraph +
      "<table><tr><td>Teal</td><td>120</td><td>90</td></tr><tr><td>Wigeon</td><td>300</td>"
      "<td>410</td></tr><tr><td>Curlew</td><td>45</td><td>38</td></tr><tr><td>Dunlin</td>"
      "<td>800</td><td>650</td></tr></table>" +
      paragraph +
      "<div class='more'><a href='/a'>Estuary walks</a> <a href='/b'>Bird hides</a> "
      "<a href='/c'>Tide tables</a></div>" +
      paragraph + "</div></body></html>";
  Article a = extract(page);
  EXPECT_NE(a.text.find("Wigeon 300 410"), std::string::npos) << a.text;  // 4 x 3 cells: data
  EXPECT_EQ(a.text.find("Bird hides"), std::string::npos) << a.text;
}

TEST(Article, OutputIsWrappedLazyImagesResolvedAndScriptsGone) {
  const std::string paragraph =
      "This paragraph is long enough to count as article text, with commas, clauses, and more "
      "words so that the scorer picks its container over everything else on the page.";
  Article a = extract("<html><body><div class='content'><p onclick='steal()'>" + paragraph +
                      "</p><img src='data:image/gif;base64,R0l=' data-src='../img/a.png'>"
                      "<p>" +
                      paragraph +
                      " <a href='javascript:alert(1)'>click</a> <a href='/next'>next</a>"
                      " <a href=' java&#10;script:alert(2)'>split</a></p>"
                      "<script>alert('x')</script><p style='color:red'>" +
                      paragraph + "</p></div></body></html>");
  EXPECT_EQ(a.content.rfind("<div id=\"readability-page-1\" class=\"page\">", 0), 0u) << a.content;
  EXPECT_NE(a.content.find("src=\"https://example.com/img/a.png\""), std::string::npos)
      << a.content;
  EXPECT_NE(a.content.find("href=\"https://example.com/next\""), std::string::npos);
  // A line break inside the scheme still makes a script link for a browser.
  for (const char* gone : {"onclick", "javascript:", "<script", "alert", "style=", "script:"}) {
    EXPECT_EQ(a.content.find(gone), std::string::npos) << gone << " in " << a.content;
  }
  EXPECT_NE(a.content.find(" click "), std::string::npos);  // the link text stays
  EXPECT_NE(a.content.find(" split</p>"), std::string::npos) << a.content;
}

TEST(Article, ShortPageKeepsItsContainerWhateverItsLinks) {
  // A short chapter whose contents list outweighs its text: the container that scored best is
  // the article, and the clean-up does not throw it away for its links, leaving the footer.
  std::string list;
  for (const char* s :
       {"Object protocol", "Number protocol", "Sequence protocol", "Mapping protocol",
        "Iterator protocol", "Buffer protocol", "Old buffer protocol", "Call protocol"}) {
    list += std::string("<li><a href='") + s + ".html'>" + s +
            " and the functions that work with it</a></li>";
  }
  const Article a = extract(
      "<html><body><div class='document'><div class='body'><section><h1>Abstract objects</h1>"
      "<p>The functions in this chapter work on objects whatever their type, or on wide classes "
      "of types, such as all numbers or all sequences; used on a type they do not apply to, they "
      "raise an exception.</p><ul>" +
      list +
      "</ul></section></div></div><div class='footer'>&copy; Copyright the authors, who ask "
      "you to read the licence, the history of the project and the list of changes, all of "
      "which are linked from the front page, before you copy, change or share any part of "
      "these pages with others.</div></body></html>");
  EXPECT_NE(a.text.find("work on objects whatever their type"), std::string::npos) << a.text;
  EXPECT_EQ(a.text.find("Copyright"), std::string::npos) << a.text;
}

TEST(Article, NotesSetInTheRunningTextStayWhateverTheirName) {
  // A manual's notes carry names that elsewhere mark page furniture. Inside the text they stay,
  // wherever a section puts them; what comes after the text (comments) still goes.
  const auto para = [](std::string_view words) {
    return "<div class='para'>" + std::string(words) +
           ", which the keeper of the tide gauge writes down every hour of the day and sends to "
           "the harbour office once a week, with a note of the weather.</div>";
  };
  const auto note = [](std::string_view name, std::string_view words) {
    return "<div class='" + std::string(name) + "'><p class='title'><strong>NOTE</strong></p>" +
           "<div class='para'>" + std::string(words) +
           ": the gauge reads the height of the water above the datum of the chart, not above "
           "the sea bed, so a depth is always the charted depth plus the reading.</div></div>";
  };
  const auto section = [](std::string_view title, const std::string& body) {
    return "<div class='section'><div class='titlepage'><h2>" + std::string(title) + "</h2></div>" +
           "<a id='x' class='indexterm'></a>" + body + "</div>";
  };
  const std::string page =
      "<html><body><div class='chapter'><div class='titlepage'><h1>Tide gauges</h1></div>" +
      para("Opening words") +
      section("Reading", note("sidebar", "Opens a section") + para("Reading one") +
                             note("sidebar", "Between paragraphs") + para("Reading two")) +
      section("Records", para("Records one") + "<pre>12:00  4.2 m\n13:00  3.9 m</pre>" +
                             note("sidebar", "After a listing")) +
      section("Archive", para("Archive one") + note("remark", "Closing a section")) +
      section("Winter", para("Winter one") + para("Winter two")) +
      "<div class='comments'><h3>Comments</h3><p>I have read the gauge at our harbour for "
      "twenty years and never knew what the figures meant until now, so thank you.</p></div>"
      "</div></body></html>";
  const Article a = extract(page);
  for (const char* kept : {"Opens a section", "Between paragraphs", "After a listing",
                           "Closing a section", "Winter two"}) {
    EXPECT_NE(a.text.find(kept), std::string::npos) << kept << " in " << a.text;
  }
  EXPECT_EQ(a.text.find("twenty years"), std::string::npos) << a.text;
}

// Sentences long enough to be posts, each with a word of its own to look for.
std::string post_text(std::string_view marker) {
  return std::string(marker) +
         " is what I found after trying the ferry timetable, the river bus and the night "
         "service, each of which runs a little differently in the winter months.";
}

TEST(Article, PagesOfPostsKeepEveryPostAndLeaveTheirCommentsOut) {
  // A question with its answers and a forum thread: the article is the run of posts, not the
  // best post alone nor the page around them; and comments after a post of its own are not the
  // article, however much longer.
  const auto qa = [](int answers) {
    std::string page =
        "<html><head><title>Which ferry runs at night</title></head><body><div id='content'>"
        "<h1>Which ferry runs at night</h1>";
    for (int i = 0; i <= answers; ++i) {
      page += std::string("<div class='") + (i == 0 ? "question" : "answer") +
              "'><div class='votecell'><button>Up vote</button><span>12</span></div>"
              "<div class='postcell'><div class='post-text'><p>" +
              post_text("Post" + std::to_string(i)) +
              "</p></div><div class='post-menu'><a href='/s'>Share</a> <a href='/f'>Follow</a>"
              "</div><div class='user-info'>answered Mar 3 at 10:02 <a href='/u'>Reader" +
              std::to_string(i) + "</a> 1,234</div></div></div>";
    }
    return page +
           "</div><div class='side'><h4>Related</h4><ul><li><a href='/q'>Another "
           "question</a></li></ul></div></body></html>";
  };
  const auto forum = [](int posts) {
    std::string page =
        "<html><head><title>Night ferries</title></head><body><div id='main'><div id='posts'>";
    for (int i = 0; i < posts; ++i) {
      page += "<div class='windowbg" + std::to_string(i % 2 + 1) +
              "'><div class='wrapper'><div class='poster'><h4><a href='/u'>Writer" +
              std::to_string(i) + "</a></h4><ul><li>Regular member</li><li>Posts: 41" +
              std::to_string(i) +
              "</li></ul></div><div class='postarea'><div class='keyinfo'>Re: Night ferries "
              "on March 3</div><div class='post'>" +
              post_text("Post" + std::to_string(i)) +
              "</div></div><div class='modbar'>Logged</div></div></div>";
    }
    return page + "</div></div></body></html>";
  };
  // The question beside a block of its answers, with a header of its own ("4 Answers", their
  // order to choose).
  const auto answers_apart = [](int answers) {
    const auto post = [](int i) {
      return "<div class='" + std::string(i == 0 ? "question" : "answer") +
             "'><div class='layout'><div class='votecell'><button>Up vote</button><div>" +
             std::to_string(10 + i) + "</div></div><div class='postcell'><div class='body'><p>" +
             post_text("Post" + std::to_string(i)) +
             "</p></div><div class='user-info'>answered Mar " + std::to_string(i + 3) +
             " at 10:02 <a href='/u/" + std::to_string(i) + "'>Reader" + std::to_string(i) +
             "</a> 1,234</div></div></div></div>";
    };
    std::string page =
        "<html><head><title>Which ferry runs at night</title></head><body><div id='content'>"
        "<h1>Which ferry runs at night</h1>" +
        post(0) +
        "<div id='answers'><div class='answers-header'><h2>4 Answers</h2><div>Sorted by: "
        "<select><option>Highest score</option></select></div></div>";
    for (int i = 1; i <= answers; ++i) page += post(i);
    return page +
           "</div><h2>Your Answer</h2><form><textarea></textarea><button>Post</button></form>"
           "</div></body></html>";
  };
  // A thread whose messages are tables laying out the poster's panel beside each message, with
  // its subject again and a signature below it.
  const auto tabled = [](int posts) {
    std::string page = "<html><head><title>Night ferries</title></head><body><div id='main'>";
    for (int i = 0; i < posts; ++i) {
      const std::string n = std::to_string(i);
      page += "<table class='tborder'><tr><td class='thead'>03-03-2019, 01:1" + n +
              " PM <a href='#post" + n + "'>#" + n +
              "</a></td></tr><tr><td class='alt2'><a href='/u/" + n + "'>Writer" + n +
              "</a><div>Senior Member</div><div>Join Date: Jan 2013<br>Posts: 4" + n +
              "</div></td><td class='alt1'><div><strong>Re: Night ferries</strong></div><hr>"
              "<div id='post_message_" +
              n + "'>" + post_text("Post" + n) +
              "</div><div>__________________<br>Never trust a timetable you cannot fold.</div>"
              "</td></tr><tr><td class='alt2'><a href='#'>Reply With Quote</a></td></tr>"
              "</table><br>";
    }
    return page + "</div></body></html>";
  };
  const auto commented = [](bool named) {
    std::string page =
        "<html><head><title>Night ferries</title></head><body><article><h1>Night ferries</h1>"
        "<p>" +
        post_text("Post0") + "</p></article>";
    page += named ? "<div class='comments-area'>" : "<h3>6 Replies</h3><div>";
    for (int i = 1; i <= 6; ++i) {
      page += "<div class='entry'><p><b>Reader" + std::to_string(i) +
              "</b> wrote on 4 March:</p><p>" + post_text("Comment" + std::to_string(i)) +
              " And then some more words, as comments tend to go on for longer than the post "
              "they answer, about the weather and the fares.</p></div>";
    }
    return page + "</div></body></html>";
  };
  struct Case {
    std::string name, page;
    std::vector<std::string> kept, gone;
  };
  const std::vector<Case> cases = {
      {"answers", qa(4), {"Post0", "Post2", "Post4"}, {"Share", "Another question"}},
      {"answers apart",
       answers_apart(4),
       {"Post0", "Post1", "Post4"},
       {"answered", "Reader", "Up vote", "Sorted by", "Your Answer"}},
      {"one answer apart",
       answers_apart(1),
       {"Post0", "Post1"},
       {"answered", "Reader", "Sorted by", "Your Answer"}},
      {"thread", forum(5), {"Post0", "Post2", "Post4"}, {}},
      {"thread in tables",
       tabled(5),
       {"Post0", "Post2", "Post4"},
       {"Senior Member", "Join Date", "Writer", "Re: Night", "Never trust", "Reply With"}},
      {"named comments", commented(true), {"Post0"}, {"Comment1", "Comment6"}},
      {"announced comments", commented(false), {"Post0"}, {"Comment1", "Replies"}},
  };
  for (const auto& c : cases) {
    const Article a = extract(c.page);
    for (const auto& k : c.kept) {
      EXPECT_NE(a.text.find(k + " is what"), std::string::npos)
          << c.name << ": " << k << " in " << a.text;
    }
    for (const auto& g : c.gone) {
      EXPECT_EQ(a.text.find(g), std::string::npos) << c.name << ": " << g << " in " << a.text;
    }
  }
}

TEST(Article, RunsOfTermsAndSectionsAreNoPostsOrComments) {
  // A reference page's members (a signature above each description) and a manual's section
  // named "Discussion" look like posts and comments but are the text.
  std::string members =
      "<html><head><title>Ferry API</title></head><body><div id='doc'><h1>Ferry API</h1>"
      "<p>" +
      post_text("Intro") + "</p>";
  for (int i = 0; i < 4; ++i) {
    members += "<div class='method-detail'><div class='method-heading'><span>depart_" +
               std::to_string(i) +
               "</span>(time) click to toggle source</div>"
               "<div class='method-description'><p>" +
               post_text("Method" + std::to_string(i)) + "</p></div></div>";
  }
  members += "</div></body></html>";
  std::string manual =
      "<html><head><title>ferry(1)</title></head><body><div class='sect1'><h2>DESCRIPTION</h2>"
      "<div class='sectionbody'><div class='paragraph'><p>" +
      post_text("Described") +
      "</p></div></div></div><div class='sect1'><h2>DISCUSSION</h2><div class='sectionbody'>";
  for (int i = 0; i < 3; ++i) {
    manual += "<div class='paragraph'><p>" + post_text("Discussed" + std::to_string(i)) +
              "</p></div><div class='paragraph'><p>Short one.</p></div>";
  }
  manual += "</div></div></body></html>";
  const Article m = extract(members);
  for (const char* kept : {"depart_0", "depart_3", "Method0 is", "Method3 is"}) {
    EXPECT_NE(m.text.find(kept), std::string::npos) << kept << " in " << m.text;
  }
  const Article d = extract(manual);
  for (const char* kept : {"Described is", "Discussed0 is", "Discussed2 is"}) {
    EXPECT_NE(d.text.find(kept), std::string::npos) << kept << " in " << d.text;
  }
}

TEST(Article, LinksThatAreCodeAreCrossReferencesNotNavigation) {
  // An API reference is made of names linked to their definitions: member tables, signatures
  // and one-line descriptions. A bar of plain links beside it still goes.
  std::string page =
      "<html><head><title>Ferry class</title></head><body><div class='nav'><a href='/a'>All "
      "classes</a> <a href='/p'>Packages</a> <a href='/i'>Index</a> <a href='/h'>Help</a></div>"
      "<main><h1>Class Ferry</h1><div class='signature'><span>public class </span><span>"
      "<a href='#'>Ferry</a></span> <span>extends <a href='/o'><code>Vessel</code></a></span>"
      "</div><p>A ferry carries passengers and their bicycles across the river, on a timetable "
      "that the harbour office sets each season and that the captain may change.</p>"
      "<h2>Method Summary</h2><div class='summary'>";
  for (const char* name : {"depart", "arrive", "board", "moor"}) {
    page += std::string(
                "<div class='first'><code>int</code></div><div class='second'><code>"
                "<a href='#") +
            name + "'>" + name +
            "</a>(Time when)</code></div><div class='last'><div class='"
            "block'>Gets the <a href='/t'><code>Tide</code></a> to " +
            name + ".</div></div>";
  }
  page += "</div></main></body></html>";
  const Article a = extract(page);
  for (const char* kept : {"extends Vessel", "depart(Time when)", "Tide to moor", "captain"}) {
    EXPECT_NE(a.text.find(kept), std::string::npos) << kept << " in " << a.text;
  }
  EXPECT_EQ(a.text.find("All classes"), std::string::npos) << a.text;

  // A list of members, each a name as code writes it that links to its page and a line of what
  // it does, is no list of teasers of other pages.
  std::string members =
      "<html><body><section id='main'><h1>Struct Tide</h1><div class='docblock'><p>A tide table "
      "holds the heights of the water for a port, hour by hour, as the harbour office gives "
      "them each season.</p></div><h4>Instance methods</h4><div class='docblock'>";
  for (const char* name :
       {"tide_table_height", "tide_table_next_high", "tideTableLowWater", "tide_table_free"}) {
    members += std::string("<div><h6><a href='method.") + name + ".html'>" + name +
               "</a></h6><div class='docblock'><p>Member words of " + name +
               ", for the port the table was made for.</p></div></div>";
  }
  members += "</div></section></body></html>";
  const Article m = extract(members);
  for (const char* kept : {"tide_table_height Member words", "tideTableLowWater Member words",
                           "tide_table_free Member words"}) {
    EXPECT_NE(m.text.find(kept), std::string::npos) << kept << " in " << m.text;
  }
}

TEST(Article, DeclarationsWhoseNamesLinkStayAndTheirSynopsisGoes) {
  // Signatures outside any listing, each name a link to its definition, above what they do: a
  // line of code, not a bar of links. A synopsis that says the same declarations again before
  // them goes; a bar of links beside them goes, brackets and all.
  struct Line {
    std::string html, kept;
  };
  const std::vector<Line> lines = {
      {"public <a href='/t/Tide'>Tide</a> <a href='/src#1'>height</a>(<a href='/t/Port'>Port"
       "</a> port)",
       "Tide height(Port port)"},
      {"public int <a href='/src#2'>depth</a>()", "public int depth()"},
      {"<a id='v:dock'>dock</a> :: <a href='/t/Time'>Time</a> -&gt; <a href='/t/Ferry'>Ferry</a> "
       "<a href='/src#3'>Source</a>",
       "dock :: Time -> Ferry Source"},
      {"<a href='/t/List'>List</a>&lt;<a href='/t/Boat'>Boat</a>&gt; <a href='/src#4'>fleet</a>",
       "List<Boat> fleet"},
      // Keywords, then names as code writes them; a name qualified by its package.
      {"public static final <a href='/t/Tide'>Tide</a> <a href='/src#5'>HIGH_WATER</a>",
       "public static final Tide HIGH_WATER"},
      {"public class <a href='/t/Gauge'>Gauge</a> extends <a href='/t/Meter'>Meter</a>",
       "public class Gauge extends Meter"},
      {"Defined in <a href='/m/Harbour.Tide.Gauge'>Harbour.Tide.Gauge</a>",
       "Defined in Harbour.Tide.Gauge"},
  };
  std::string page =
      "<html><head><title>Harbour API</title></head><body><div class='nav'>[<a href='/a'>All "
      "Classes</a>] [<a href='/h'>HTTP(S) Help</a>] [<a href='/c'>Comments(12)</a>] [<a "
      "href='/i'>index.html</a>] [<a href='/d'>Harbour.Tide</a>] [<a href='/p'>public "
      "transport</a>]</div>"
      "<div class='doc'><h1>Harbour API</h1><p>The harbour library answers questions about "
      "tides, ports and ferries, for the ports whose tables it was given, at any hour.</p>"
      "<ul class='synopsis'>";
  for (const auto& l : lines) page += "<li>" + l.html + "</li>";
  page += "</ul>";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    page += "<section><h3>Member " + std::to_string(i) + "</h3><div class='sig'>" + lines[i].html +
            "</div><div class='block'>Gives what the harbour office wrote down for it, once "
            "the tables of the port are read and the clocks of the harbour are set to the "
            "tide, member " +
            std::to_string(i) + ".</div></section>";
  }
  page += "</div></body></html>";
  const Article a = extract(page);
  for (const auto& l : lines) {
    // With its description, and once: the synopsis went.
    const std::size_t at = a.text.find(l.kept + " Gives what");
    EXPECT_NE(at, std::string::npos) << l.kept << " in " << a.text;
    EXPECT_EQ(a.text.find(l.kept), at) << l.kept << " in " << a.text;
  }
  for (const char* gone :
       {"All Classes", "HTTP(S) Help", "Comments(12)", "index.html", "public transport"}) {
    EXPECT_EQ(a.text.find(gone), std::string::npos) << gone << " in " << a.text;
  }
  // A synopsis of four declarations whose last the text gives in a form of its own (its
  // arguments in a table) goes too.
  std::string four =
      "<html><head><title>Harbour.Tide</title></head><body><div class='doc'><p>The harbour "
      "library answers questions about tides, ports and ferries, for the ports whose tables it "
      "was given, at any hour.</p><ul>";
  const std::vector<std::string> decls = {"height :: Port -&gt; Metres",
                                          "depth :: Port -&gt; Metres", "flow :: Port -&gt; Knots",
                                          "parse :: Maybe Port -&gt; "
                                          "String -&gt; Tide"};
  for (const auto& d : decls) four += "<li>" + d + "</li>";
  four += "</ul>";
  for (std::size_t i = 0; i < decls.size(); ++i) {
    four += "<div class='top'><p class='src'>" +
            (i + 1 < decls.size() ? decls[i] : std::string("parse")) +
            " <a href='/src'>Source</a></p>" +
            (i + 1 < decls.size()
                 ? std::string()
                 : std::string("<table><tr><td>:: Maybe Port</td></tr><tr><td>-&gt; String"
                               "</td></tr></table>")) +
            "<p>Reads what the harbour office wrote down for the port, once the tables are "
            "read and the clocks are set to the tide, entry " +
            std::to_string(i) + ".</p></div>";
  }
  const Article f = extract(four + "</div></body></html>");
  EXPECT_NE(f.text.find("entry 3."), std::string::npos) << f.text;
  EXPECT_EQ(f.text.find("height"), f.text.rfind("height")) << f.text;

  // A synopsis of one declaration goes as well, when it is said again.
  const std::string one =
      "<html><head><title>Harbour.Partial</title></head><body><div class='doc'><p>The "
      "harbour library answers questions about tides, ports and ferries, for the ports whose "
      "tables it was given, at any hour.</p><ul><li><span>type</span> <a href='#t'>Partial</a> "
      "= <a href='/s/HasCallStack'>HasCallStack</a></li></ul><div class='top'><p class='src'>"
      "<span>type</span> <a id='t'>Partial</a> = <a href='/s/HasCallStack'>HasCallStack</a> "
      "<a href='/src'>Source</a></p><p>Marks a function that fails on some of its arguments, "
      "so that the tide tables show where it was called from when it does.</p></div></div>"
      "</body></html>";
  const Article o = extract(one);
  EXPECT_NE(o.text.find("type Partial = HasCallStack Source"), std::string::npos) << o.text;
  EXPECT_EQ(o.text.find("HasCallStack"), o.text.rfind("HasCallStack")) << o.text;
  // A list whose items are not said again elsewhere is the text.
  const std::string list =
      "<html><body><div class='doc'><p>The harbour library answers questions about tides, "
      "ports and ferries, for the ports whose tables it was given, at any hour.</p><ul>"
      "<li>Tide tables of every port</li><li>Ferry timetables of the river</li><li>Moorings "
      "and their fees</li></ul><p>The harbour library answers questions about tides, ports and "
      "ferries, for the ports whose tables it was given, at any hour.</p></div></body></html>";
  EXPECT_NE(extract(list).text.find("Ferry timetables of the river"), std::string::npos);
}

TEST(Article, BoxedNotesCloseSectionsAndTheOwnContentsGo) {
  // A manual may close a section with a box of text whose name marks page furniture elsewhere,
  // or set an aside among its paragraphs; a column of that name, or an aside, beside the article
  // still goes. The page's own contents, links to its
  // sections, go: the book has its own.
  const auto para = [](std::string_view words) {
    return "<div class='para'>" + std::string(words) +
           ", which the keeper of the tide gauge writes down every hour of the day and sends to "
           "the harbour office once a week, with a note of the weather.</div>";
  };
  const auto section = [&](std::string_view id, std::string_view title, const std::string& body) {
    return "<div class='section'><h2 id='" + std::string(id) + "'>" + std::string(title) + "</h2>" +
           body + "</div>";
  };
  const std::string box =
      "<div class='sidebar'><p class='title'><strong>EXTRA Old gauges</strong></p><div "
      "class='para'>Boxed words: older gauges float on the water in a well, and the float "
      "turns a drum that a pen writes on, so the record is a curve rather than a table.</div>"
      "</div>";
  const std::string page =
      "<html><body><div class='chapter'><h1>Tide gauges</h1><div class='toc'><ul>"
      "<li><a href='#r'>Reading</a></li><li><a href='#k'>Keeping</a></li>"
      "<li><a href='#w'>Winter</a></li></ul></div>" +
      para("Opening words") + section("r", "Reading", para("Reading one")) +
      section("k", "Keeping",
              para("Keeping one") +
                  "<aside><p><strong>Note</strong> Aside words: a gauge that is not kept clean "
                  "of weed and silt reads high in summer, so the keeper brushes the well out "
                  "each month and writes the day of it in the margin.</p></aside>" +
                  para("Keeping two")) +
      section("w", "Winter", para("Winter one") + para("Winter two") + box) +
      "</div><div class='sidebar'><div class='para'>Column words: subscribe to our newsletter "
      "and get the tide tables of every harbour on the coast delivered to you each month, free "
      "of charge, with a calendar.</div></div><aside><p>Column aside words: the harbour shop "
      "sells tide tables, charts and almanacs, and opens every day but Sunday from nine in the "
      "morning until the last ferry has come in.</p></aside></body></html>";
  const Article a = extract(page);
  for (const char* kept : {"Boxed words", "Reading one", "Winter two", "Note Aside words"}) {
    EXPECT_NE(a.text.find(kept), std::string::npos) << kept << " in " << a.text;
  }
  for (const char* gone : {"Column words", "Column aside words", "Reading Keeping Winter"}) {
    EXPECT_EQ(a.text.find(gone), std::string::npos) << gone << " in " << a.text;
  }
  // Contents under a label of their own that list one section the page does not have are the
  // page's contents all the same.
  const std::string labelled =
      "<html><body><div class='chapter'><h1>Tide gauges</h1><nav class='toc'><p>On this "
      "page</p><ul><li><a href='#r'>Reading</a></li><li><a href='#k'>Keeping</a></li><li><a "
      "href='#w'>Winter</a></li><li><a href='#s'>Summer gauges</a></li></ul></nav>" +
      section("r", "Reading", para("Reading one")) + section("k", "Keeping", para("Keeping one")) +
      section("w", "Winter", para("Winter one")) + "</div></body></html>";
  const Article l = extract(labelled);
  EXPECT_NE(l.text.find("Winter one"), std::string::npos) << l.text;
  EXPECT_EQ(l.text.find("Summer gauges"), std::string::npos) << l.text;
}

TEST(Article, AReferencePageKeepsItsPreambleAndItsSectionsOfEveryName) {
  // A module's description before its interface, and a class's summary beside its details,
  // stand apart from the block that scores best; teasers of other pages beside an article,
  // headed by links, do not join it.
  std::string interface = "<div id='interface'><h2>Functions</h2>";
  for (int i = 0; i < 20; ++i) {
    const std::string name = "dock" + std::to_string(i);
    interface += "<div class='top'><p class='src'><code>" + name +
                 " :: Time -> Ferry</code></p><div class='doc'><p>Makes the ferry " + name +
                 " at the given time, once the harbour office has agreed to it, and tells the "
                 "passengers on board by the bell.</p></div></div>";
  }
  interface += "</div>";
  const std::string module =
      "<html><head><title>Harbour.Ferry</title></head><body><div id='content'>"
      "<div id='description'><p class='caption'>Description</p><div class='doc'><p>Preamble "
      "words: the ferries of the harbour, their timetables and the rules that the captains "
      "follow when the river is high or the fog is thick.</p></div></div>"
      "<div id='synopsis'><ul><li><code>depart</code></li><li><code>arrive</code></li></ul>"
      "</div>" +
      interface + "</div></body></html>";
  const Article m = extract(module);
  for (const char* kept : {"Preamble words", "dock19 :: Time"}) {
    EXPECT_NE(m.text.find(kept), std::string::npos) << kept << " in " << m.text;
  }

  const auto section = [](std::string_view cls, std::string_view title, int rows) {
    std::string s = "<section class='" + std::string(cls) + "'><h2>" + std::string(title) + "</h2>";
    for (int i = 0; i < rows; ++i) {
      s += "<div class='row'><h3>depart" + std::to_string(i) +
           "</h3><p>Makes the ferry depart at the given time, once the harbour office has "
           "agreed to it, and tells the passengers on board.</p></div>";
    }
    return s + "</section>";
  };
  const std::string page =
      "<html><head><title>Ferry</title></head><body><main>" +
      section("summary", "Summary words", 1) + section("details", "Details", 20) +
      "<section class='more'><h2>More stories</h2><div><h3><a href='/a'>Teaser words about "
      "the new bridge</a></h3><p>The council met on Tuesday to talk about the bridge, the "
      "cost of it and the years it will take to build it.</p></div></section>"
      "</main></body></html>";
  const Article a = extract(page);
  EXPECT_NE(a.text.find("Summary words"), std::string::npos) << a.text;
  EXPECT_EQ(a.text.find("Teaser words"), std::string::npos) << a.text;

  // A section like the ones before it stays whatever its id says; one of links does not.
  const auto doc_section = [](std::string_view id, std::string_view title, std::string_view body) {
    return "<div class='section' id='" + std::string(id) + "'><h2>" + std::string(title) + "</h2>" +
           std::string(body) + "</div>";
  };
  std::string document = "<html><body><div class='document'><h1>Deploying the gauge</h1>";
  for (int i = 0; i < 3; ++i) {
    document += doc_section("part-" + std::to_string(i), "Part " + std::to_string(i),
                            "<p>The keeper of the gauge writes the height of the water down every "
                            "hour, and sends the sheets to the harbour office once a week.</p><p>"
                            "The office checks the sheets against the tables, and writes to the "
                            "keeper when an hour is missing or a height looks wrong.</p>");
  }
  const std::string related = doc_section(
      "related-documents", "Related Documents",
      "<p><a href='tables.html'>Tide tables</a> explains how the harbour office reads the "
      "sheets, which hours it keeps and how it makes the tables of the next season.</p>");
  const std::string links =
      doc_section("related-links", "Related links",
                  "<ul><li><a href='/a'>Ferries</a></li><li><a href='/b'>Bridges</a></li><li><a "
                  "href='/c'>Locks</a></li></ul>");
  const Article d = extract(document + related + links + "</div></body></html>");
  EXPECT_NE(d.text.find("Related Documents Tide tables explains"), std::string::npos) << d.text;
  EXPECT_EQ(d.text.find("Bridges"), std::string::npos) << d.text;
}

TEST(Article, ThePagesTitleOpensTheArticleWithTheLinesOfItsBlock) {
  // The page's first heading, in a block of its own before the article's text or at its head,
  // with the lines of that block: a manual page's name line, a module's summary, a class's
  // package line, its ancestry and its declaration. A post's header (its date and its
  // category), a masthead (whose title links home) and a header with a bar of links are the
  // page's, and go as they did.
  struct Shape {
    std::string name, before, inside;  // before the article's block, and at its head
    std::vector<std::string> kept, gone;
  };
  const std::vector<Shape> shapes = {
      {"manual page",
       "<div id='header'><h1>tide(1) Manual Page</h1><h2>NAME</h2><div class='sectionbody'><p>"
       "tide - Name words for the tide tables</p></div></div>",
       "",
       {"tide(1) Manual Page", "Name words"},
       {}},
      {"module",
       "<header class='preamble'><h1>Module Tide.Gauge</h1><p>Summary words of the module."
       "</p></header><nav class='toc'><ul><li><a href='#r'>Reading</a></li><li><a href='#k'>"
       "Keeping</a></li></ul></nav>",
       "",
       {"Module Tide.Gauge", "Summary words"},
       {"Reading Keeping"}},
      {"class",
       "",
       "<div class='header'><div class='sub-title'><span>Module</span> <a href='m.html'>"
       "harbour.tides</a></div><div class='sub-title'><span>Package</span> <a href='p.html'>"
       "org.harbour.tides</a></div><h1>Class Gauge</h1></div><div class='tree'><a href='/o'>"
       "java.lang.Object</a><div class='tree'>org.harbour.tides.Gauge</div></div><div "
       "class='signature'><span>public class </span><a href='#g'>Gauge</a> extends <a "
       "href='/o'>Object</a></div>",
       {"Module harbour.tides", "Package org.harbour.tides", "Class Gauge", "java.lang.Object",
        "public class Gauge extends Object"},
       {}},
      {"module without a heading",
       "",
       "<div id='module-header'><table class='info'><tr><th>Stability</th><td>Header words "
       "experimental</td></tr><tr><th>Language</th><td>Haskell2010</td></tr></table><p "
       "class='caption'>Winter tides</p></div>",
       {"Header words experimental"},
       {}},
      {"reference with its title as a heading",
       "<h2>Winter tides</h2><p>tides - Name words of the reference</p><p>Author(s): Ann "
       "Reader</p>",
       "",
       {"Name words", "Author(s): Ann Reader"},
       {}},
      {"post",
       "",
       "<header class='entry-header'><h1>Winter tides</h1><div class='entry-meta'><time>March "
       "3, 2019</time> in <a href='/c/news'>Harbour news</a></div></header>",
       {},
       {"March 3", "Harbour news"}},
      {"post with a dated line",
       "",
       "<header class='post-header'><h1>Harbour notes</h1><div class='posted'>Third of March"
       "</div></header>",
       {},
       {"Third of March"}},
      {"masthead",
       "<header class='site-header'><h1><a href='/'>The Harbour Times</a></h1><p>Tagline words "
       "of the harbour</p></header>",
       "",
       {},
       {"The Harbour Times", "Tagline words"}},
      {"header with a bar",
       "<header class='top'><h1>Harbour guide</h1><ul><li><a href='/a'>Home</a></li><li><a "
       "href='/m'>Maps</a></li><li><a href='/s'>Shop</a></li></ul></header>",
       "",
       {},
       {"Maps"}},
  };
  for (const auto& shape : shapes) {
    std::string page = "<html><head><title>Winter tides</title></head><body>" + shape.before +
                       "<div id='content'>" + shape.inside;
    for (int i = 0; i < 4; ++i) {
      page += "<div class='sect'><h2>Part " + std::to_string(i) +
              "</h2><p>The keeper of the gauge writes the height of the water down every hour, "
              "and sends the sheets to the harbour office once a week, part " +
              std::to_string(i) + ".</p></div>";
    }
    page += "</div></body></html>";
    const Article a = extract(page);
    EXPECT_NE(a.text.find("part 3."), std::string::npos) << shape.name << ": " << a.text;
    for (const auto& kept : shape.kept) {
      EXPECT_NE(a.text.find(kept), std::string::npos)
          << shape.name << ": " << kept << " in " << a.text;
    }
    for (const auto& gone : shape.gone) {
      EXPECT_EQ(a.text.find(gone), std::string::npos)
          << shape.name << ": " << gone << " in " << a.text;
    }
  }
  // Between a post's title and its text, its date and author line stays out.
  const Article blog = extract(read_file("tests/fixtures/articles/blog.html"));
  EXPECT_NE(blog.text.find("six years"), std::string::npos) << blog.text;
  EXPECT_EQ(blog.text.find("Posted on"), std::string::npos) << blog.text;
}

TEST(Article, AnEntrysFieldsStayWhateverTheirListsName) {
  // A reference lists an entry's fields (since, see, raises) after its description or its
  // declaration, in a list whose name reads as furniture elsewhere. A list of tags (links after
  // a label), a promotion and a thanks after the text still go.
  struct Entry {
    std::string doc;
    std::vector<std::string> kept, gone;
  };
  const std::vector<Entry> entries = {
      {"<p>Gives the height of the water.</p><ul class='at-tags'><li class='since'><span "
       "class='at-tag'>since</span> 1.09.0</li></ul><ul class='at-tags'><li><span "
       "class='at-tag'>raises</span> <code>Out_of_range</code> when the hour is past the "
       "tables</li></ul>",
       {"since 1.09.0", "raises Out_of_range when"},
       {}},
      {"<ul class='at-tags'><li class='see'><span class='at-tag'>see</span> <a "
       "href='Tide.html#VALheight'>Tide.html#VALheight</a> <p>Tide.height</p></li></ul>",
       {"see Tide.html#VALheight Tide.height"},
       {}},
      {"<p>Gives the depth of the berth at low water, from the harbour's own soundings.</p><ul "
       "class='tags'><li><span>Tags:</span> <a href='/t/tides'>tides</a>, <a "
       "href='/t/berths'>berths</a></li></ul>",
       {"soundings"},
       {"Tags:", "berths"}},
      {"<p>Gives the depth of the berth at low water, from the harbour's own soundings.</p><ul "
       "class='promo'><li><strong>New:</strong> <a href='/app'>the tide app</a></li><li><strong>"
       "Thanks, that helped.</strong> Ann Reader, March 5</li></ul>",
       {"soundings"},
       {"tide app", "Ann Reader"}},
  };
  for (const auto& e : entries) {
    std::string page = "<html><body><div class='doc'>";
    for (int i = 0; i < 4; ++i) {
      page += "<div class='spec'><div class='decl'><code>val height" + std::to_string(i) +
              " : hour -&gt; metres</code></div><div class='spec-doc'><p>Gives what the harbour "
              "office wrote down for this hour, from the tables of the port, entry " +
              std::to_string(i) + ".</p></div></div>";
    }
    page +=
        "<div class='spec'><div class='decl'><code>val last : hour -&gt; metres</code></div>"
        "<div class='spec-doc'>" +
        e.doc + "</div></div></div></body></html>";
    const Article a = extract(page);
    EXPECT_NE(a.text.find("entry 3."), std::string::npos) << a.text;
    for (const auto& kept : e.kept) {
      EXPECT_NE(a.text.find(kept), std::string::npos) << kept << " in " << a.text;
    }
    for (const auto& gone : e.gone) {
      EXPECT_EQ(a.text.find(gone), std::string::npos) << gone << " in " << a.text;
    }
  }
}

TEST(Article, AShortArticleIsNotPaddedWithWhatTheStricterStepsLeftOut) {
  // Every attempt at a short post falls short of an article's length; the looser ones find the
  // page's header and sidebar too, links and a few words, and the strict one had the post. An
  // article whose container is named as furniture is found by a looser one, as it has much more
  // text than what the strict one kept.
  const std::string post =
      "<p>Post words: before this syntax came in, a common idiom was to use the logical "
      "operators, which gives the wrong result when the first value is false.</p><p>It is "
      "always better to use the new form, which says what it means.</p>";
  const std::string header =
      "<div class='pageheader'><div class='header'><span><span class='parentlinks'><a "
      "href='../../'>wiki</a>/ <a href='../../posts/'>posts</a>/</span> <span class='title'>"
      "Header words of the post</span></span></div><div class='actions'><ul><li><a "
      "href='/edit'>Edit</a></li><li><a href='/prefs'>Preferences</a></li><li><a "
      "href='/other/#comments'>6 comments</a></li></ul></div></div>";
  const std::string sidebar =
      "<nav class='sidebar'><div class='section'><h3><a href='index.html'>Json</a></h3><p>API "
      "Version: 1.0</p></div><div class='section'><h5>Methods</h5><div class='links'><a "
      "href='a.html'>add_element</a> <a href='b.html'>get_element</a> <a href='c.html'>"
      "remove_element</a> <a href='d.html'>foreach_element</a></div></div></nav>";
  for (const std::string& furniture : {header, sidebar}) {
    const Article a = extract("<html><body>" + furniture + "<div id='pagebody'><div id='content'>" +
                              post + "</div></div></body></html>");
    EXPECT_NE(a.text.find("Post words"), std::string::npos) << a.text;
    for (const char* gone : {"Header words", "Preferences", "API Version", "get_element"}) {
      EXPECT_EQ(a.text.find(gone), std::string::npos) << gone << " in " << a.text;
    }
  }
  std::string named = "<html><body><div class='comment-body'>";
  for (int i = 0; i < 3; ++i) {
    named +=
        "<p>Named words: the keeper of the gauge writes the height of the water down every "
        "hour, and sends the sheets to the harbour office once a week, part " +
        std::to_string(i) + ".</p>";
  }
  named += "</div></body></html>";
  EXPECT_NE(extract(named).text.find("part 2."), std::string::npos);
}

TEST(Article, CrossReferencesOfTheTextAreNotLinksAway) {
  // Links to the page's own places, however they are written, an address written out in a
  // sentence, and a field that names a definition ("Implements Tide::Gauge.") are the text's;
  // a short block of them is not dropped as a bar of links, and a link to a place in the page
  // stays one in the book.
  const std::string url = "https://example.com/api/tide.html";
  std::string page = "<html><body><div class='contents'>";
  for (int i = 0; i < 4; ++i) {
    page += "<h2>height" + std::to_string(i) +
            "()</h2><div class='memdoc'><p>Gives the height of the water at the given hour, "
            "from the tables that the harbour office keeps for the port, entry " +
            std::to_string(i) + ".</p></div>";
  }
  page +=
      "<div class='memdoc'><p>Field words.</p><p>Implements <a href='gauge.html#a1'>"
      "Tide::Gauge</a>.</p><p>Referenced by <a href='tide.html#a2'>read()</a>.</p></div>"
      "<div class='memdoc'><p>Cited words, see <a href='https://www.iana.org/assignments/"
      "media-types/tide'>https://www.iana.org/assignments/media-types/tide</a></p></div>"
      "<div class='aliases'>Alias for: <a href='tide.html#height0'>height0</a></div>"
      "</div></body></html>";
  auto extractor = ArticleExtractor::create(parse_document(page), url);
  ASSERT_TRUE(extractor);
  const auto a = extractor->extract();
  ASSERT_TRUE(a) << a.error();
  for (const char* kept : {"Implements Tide::Gauge.", "Referenced by read().", "Cited words, see",
                           "Alias for: height0"}) {
    EXPECT_NE(a->text.find(kept), std::string::npos) << kept << " in " << a->text;
  }
  EXPECT_NE(a->content.find("href=\"#height0\""), std::string::npos) << a->content;
  EXPECT_NE(a->content.find("href=\"https://example.com/api/gauge.html#a1\""), std::string::npos)
      << a->content;
}

TEST(Article, AnEmptyBlockBesideTheWinnerDoesNotKeepItsSectionOut) {
  // A reference's details in one block of entries, titled, with an empty paragraph after them:
  // the section still stands for the winner, so that the synopsis section beside it joins.
  std::string page =
      "<html><body><h2>tide</h2><div class='refsect1'><h2>Synopsis</h2><pre class='synopsis'>"
      "int <a href='#tide_height'>tide_height</a> (int hour);</pre></div><div "
      "class='refsect1'><h2>Details</h2><div class='refsect2'>";
  for (int i = 0; i < 6; ++i) {
    page += "<div class='refsect2'><h3>tide_height" + std::to_string(i) +
            " ()</h3><pre>int tide_height (int hour);</pre><p>Gives the height of the water "
            "at the given hour, from the tables that the harbour office keeps, entry " +
            std::to_string(i) + ".</p></div><hr>";
  }
  page += "</div><p> </p></div></body></html>";
  const Article a = extract(page);
  EXPECT_NE(a.text.find("Synopsis int tide_height (int hour);"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("entry 5."), std::string::npos) << a.text;
}

TEST(Article, TextInTheBodyLeavesTheBarsOfLinksAroundIt) {
  // An archive's message stands straight in the body, between a run of links and a list of
  // them; the message and its header stay, the bars go.
  const std::string page =
      "<html><head><title>Re: night ferries</title></head><body><hr>[<a href='m1.html'>Date "
      "Prev</a>][<a href='m3.html'>Date Next</a>][<a href='t.html'>Thread Index</a>]"
      "<h1>Re: night ferries</h1><hr><ul><li><em>From</em>: Ann Reader</li><li><em>Date</em>: "
      "Sun, 14 Aug 2005</li></ul><hr><pre>Message words: the last ferry leaves at eleven, and "
      "on Saturdays at midnight, but only when the river is calm enough for the small boat.\n"
      "\nAnn</pre><hr><ul><li>Prev by Date: <a href='m1.html'><strong>night ferries</strong>"
      "</a></li><li>Next by Date: <a href='m3.html'><strong>bridge works</strong></a></li>"
      "<li>Index(es): <a href='d.html'><strong>Date</strong></a> <a href='t.html'><strong>"
      "Thread</strong></a></li></ul></body></html>";
  const Article a = extract(page);
  for (const char* kept : {"Message words", "Ann Reader"}) {
    EXPECT_NE(a.text.find(kept), std::string::npos) << kept << " in " << a.text;
  }
  for (const char* gone : {"Date Prev", "Thread Index", "Next by Date", "bridge works"}) {
    EXPECT_EQ(a.text.find(gone), std::string::npos) << gone << " in " << a.text;
  }
}

TEST(Article, APageWhoseTitleStandsInWhatIsLeftOutEndsWithoutIt) {
  // The title's block is named before what holds it is left out (a bar of links, a post's
  // furniture); what was left out lived no longer than its pass, and the title's block was looked
  // at after it had gone.
  for (const char* page :
       {"<html><head><title>Night ferries</title></head><body><a href='/'>Home<h1>Night "
        "ferries</h1></a> <a href='/b'>Boats</a></body></html>",
        "<a href>H<h1>w x \" r r",
        // A post's furniture that holds the title's block goes before the article is joined.
        "<!DOYml><ht1><p class=\"intro\">A oints. Regluing them takes t "
        "Thli></ul><\xff\xff\xff\xff\xff\xff\xff\xff/wbr>\n<footer cl><a><div "
        "class=\"guide\"><h1>o fix a wobbly chair</h1><p class=\"intro\">A chair that "
        "t\xfb\xff\xff\xff\xff\xff\xff\x07joints. m takes an af "
        "queues</a></lul></div>ter\"><p>Copyright The Daily ourierl>"}) {
    auto extractor = ArticleExtractor::create(parse_document(page), kPageUrl);
    ASSERT_TRUE(extractor) << extractor.error();
    auto article = extractor->extract();
    if (article) {
      EXPECT_EQ(article->text.find("Boats"), std::string::npos) << page;
    }
  }
}

TEST(Article, AMessagesHeaderFieldsAreItsEnvelopeNotItsText) {
  // Above a message's body an archive lists the fields it was sent with; a list of the same
  // labels that is no message's stays.
  struct Header {
    std::string html;
    bool gone;
  };
  const std::vector<Header> headers = {
      {"<ul><li><em>Subject</em>: Night ferries</li><li><em>From</em>: Ann Reader &lt;<a "
       "href='mailto:ann@example.org'>ann@example.org</a>&gt;</li><li><em>Date</em>: Sun, 14 "
       "Aug 2005</li></ul>",
       true},
      {"<table><tr><th>From:</th><td>Ann Reader</td></tr><tr><th>Message-ID:</th><td>"
       "&lt;1234@harbour&gt;</td></tr><tr><th>Date:</th><td>Sun, 14 Aug 2005</td></tr></table>",
       true},
      {"<ul><li><b>From</b>: Ann Reader</li><li><b>Date</b>: Sun, 14 Aug 2005</li></ul>", false},
      {"<ul><li>From: the Harbour Ann Reader pier</li><li>To: the island</li><li>Date: Sunday "
       "</li></ul>",
       false},
  };
  for (const auto& h : headers) {
    const std::string page =
        "<html><head><title>Night ferries</title></head><body><h1>Night ferries</h1><hr>" + h.html +
        "<hr><pre>Message words: the last ferry leaves at eleven, and on Saturdays at "
        "midnight, but only when the river is calm enough for the small boat to cross.\n\nAnn"
        "</pre></body></html>";
    const Article a = extract(page);
    EXPECT_NE(a.text.find("Message words"), std::string::npos) << h.html << ": " << a.text;
    EXPECT_EQ(a.text.find("Ann Reader") == std::string::npos, h.gone) << h.html << ": " << a.text;
  }
}

TEST(Article, ATrailOfLinksThatEndsWithThePagesTitleGoes) {
  // Where the page stands in its site, down to the page itself (linked or not); a list of links
  // of the text stays.
  const std::vector<std::pair<std::string, bool>> lists = {
      {"<ul><li><a href='/'>Harbour</a> &raquo;</li><li><a href='/g'>Guides</a> &raquo;</li>"
       "<li><a href='/g/1'>Reading the tide gauge</a></li></ul>",
       true},
      {"<ol><li><a href='/'>Harbour</a> /</li><li><a href='/g'>Guides</a> /</li><li>Reading "
       "the tide gauge</li></ol>",
       true},
      {"<ul><li><a href='/a'>Harbour tables</a></li><li><a href='/b'>Guides to the "
       "gauge</a></li><li><a href='/c'>Reading the sheets</a></li></ul>",
       false},
  };
  for (const auto& [list, gone] : lists) {
    std::string page =
        "<html><head><title>Reading the tide gauge</title></head><body><div class='main'>" + list;
    for (int i = 0; i < 4; ++i) {
      page +=
          "<p>The keeper of the gauge writes the height of the water down every hour, and "
          "sends the sheets to the harbour office once a week, part " +
          std::to_string(i) + ".</p>";
    }
    page += "</div></body></html>";
    const Article a = extract(page);
    EXPECT_NE(a.text.find("part 3."), std::string::npos) << a.text;
    EXPECT_EQ(a.text.find("Guides") == std::string::npos, gone) << list << ": " << a.text;
  }
}

TEST(Article, AFooterBesideTheArticleIsThePagesWhateverItsText) {
  std::string page = "<html><body><main>";
  for (int i = 0; i < 4; ++i) {
    page +=
        "<p>The trail climbs through the pine forest toward the ridge, and the path "
        "follows a narrow shelf above the valley, stage " +
        std::to_string(i) + ".</p>";
  }
  page +=
      "</main><footer role='contentinfo'><p>Footer words: for further reference and the "
      "documentation of the trails see the guide, which holds more detailed descriptions, "
      "definitions of terms and maps of every walk.</p></footer></body></html>";
  const Article a = extract(page);
  EXPECT_NE(a.text.find("stage 3."), std::string::npos) << a.text;
  EXPECT_EQ(a.text.find("Footer words"), std::string::npos) << a.text;
}

TEST(Article, ACallToSignUpBesideTheArticleIsNoSentenceOfIt) {
  // A short sentence beside the article joins it, unless the block it stood in was named as a
  // call to sign up or subscribe.
  for (const char* name : {"newsletter-signup", "subscribe-box", ""}) {
    std::string page = "<html><body><main><div class='post-content'>";
    for (int i = 0; i < 4; ++i) {
      page +=
          "<p>The trail climbs through the pine forest toward the ridge, and the path "
          "follows a narrow shelf above the valley, stage " +
          std::to_string(i) + ".</p>";
    }
    page += "</div></main><div class='" + std::string(name) +
            "'><p>Sign up to get a new walk every week.</p></div></body></html>";
    const Article a = extract(page);
    EXPECT_NE(a.text.find("stage 3."), std::string::npos) << a.text;
    EXPECT_EQ(a.text.find("Sign up") != std::string::npos, *name == '\0') << name << ": " << a.text;
  }
}

TEST(Article, ALeadFigureKeepsItsCaptionAndLosesItsCredit) {
  const auto body = [](std::string_view before) {
    std::string page =
        "<html><head><title>Night ferries</title></head><body><article>"
        "<h1>Night ferries</h1>" +
        std::string(before) + "<div class='story-body'>";
    for (int i = 0; i < 6; ++i) {
      page +=
          "<p>The council, the ferry operators and the residents of the river quarter "
          "argue about timetables, fares and the new landing, at some length and with "
          "many clauses, paragraph " +
          std::to_string(i) + ".</p>";
    }
    return page + "</div></article></body></html>";
  };
  const Article lead = extract(
      body("<figure class='lead'><img src='/lead.jpg' alt=''><figcaption>Caption words: the last "
           "ferry leaves the landing <span class='credit'>Photo: Press Agency</span></figcaption>"
           "</figure>"));
  EXPECT_NE(lead.text.find("Caption words"), std::string::npos) << lead.text;
  EXPECT_EQ(lead.text.find("Press Agency"), std::string::npos) << lead.text;
  const Article credit =
      extract(body("<div class='story-image'><img src='/lead.jpg' alt=''><p class='image-credit'>"
                   "Photograph: Press Agency</p></div>"));
  EXPECT_NE(credit.text.find("paragraph 5"), std::string::npos) << credit.text;
  EXPECT_EQ(credit.text.find("Press Agency"), std::string::npos) << credit.text;
}

TEST(Article, SlideControlsAndTeasersOfOtherPagesGo) {
  // A slideshow's controls and a list of teasers of other pages, inside the block that holds
  // the article; the slides, their pictures and an address written with numbers stay.
  std::string page =
      "<html><head><title>Ferries in pictures</title></head><body><main>"
      "<h1>Ferries in pictures</h1>";
  for (int i = 1; i <= 4; ++i) {
    page += "<div class='slide'><h2>Landing " + std::to_string(i) + "</h2><img src='/s" +
            std::to_string(i) + ".jpg' alt=''><p>Slide words " + std::to_string(i) +
            ": the ferry comes in to the landing at dawn, with the river mist still on the "
            "water and the gulls following it, as it has every day for forty years.</p>"
            "<div class='nav'><a href='#s" +
            std::to_string(i - 1) + "'>Previous</a> " + std::to_string(i) + " / 4 <a href='#s" +
            std::to_string(i + 1) + "'>Next</a></div></div>";
  }
  page +=
      "</div><p>Timetables at http://10.10.1.10:3128/ferries for the whole river.</p>"
      "<div class='more'><h3>More from this site</h3>";
  for (int i = 1; i <= 3; ++i) {
    page += "<div class='teaser'><h4><a href='/story" + std::to_string(i) + "'>Teaser words " +
            std::to_string(i) +
            "</a></h4><p>The council met on Tuesday to talk about the bridge and what it "
            "costs&hellip;</p></div>";
  }
  page += "</div></main></body></html>";
  const Article a = extract(page);
  for (const char* kept : {"Slide words 1", "Slide words 4", "s4.jpg", "10.10.1.10:3128"}) {
    EXPECT_NE((a.text + a.content).find(kept), std::string::npos) << kept << " in " << a.text;
  }
  for (const char* gone : {"Previous", "3 / 4", "Teaser words", "More from this site"}) {
    EXPECT_EQ(a.text.find(gone), std::string::npos) << gone << " in " << a.text;
  }
}

TEST(Article, ListingsKeepTheirMarkupTheirCrossReferencesAndTheirNamedPlaces) {
  const std::string paragraph =
      "<p>The tide library reads the tables of a port and answers questions about the height "
      "of the water at any time, for the ports whose tables it was given.</p>";
  const std::string page =
      "<html><body><div class='reference'>" + paragraph +
      // A highlighter marks a comment of the listing with a name that marks furniture elsewhere.
      "<pre><span class='comment'># File tide.rb, line 12</span>\ndef height(at)</pre>" +
      paragraph +
      // A declaration whose names link to their definitions is a listing, not a bar of links.
      "<div class='decl'><h3>Typedef TideTablePtr</h3><pre><a href='tides.html#TideTable'>"
      "TideTable</a> * <a href='tides.html#TideTablePtr'>TideTablePtr</a>;</pre></div>" +
      paragraph +
      // A place named by an anchor the parser keeps open around what follows it.
      "<div class='decl'><h3><a name='tide_open'/>tide_open ()</h3><pre>TideTable *tide_open "
      "(const char *port);</pre><p>Opens the table of the named port.</p></div>" +
      paragraph + "</div></body></html>";
  const Article a = extract(page);
  for (const char* kept : {"# File tide.rb, line 12", "TideTable * TideTablePtr;",
                           "Opens the table of the named port."}) {
    EXPECT_NE(a.text.find(kept), std::string::npos) << kept << " in " << a.text;
  }
}

TEST(Article, AHeadingsSignThatLinksToItselfGoesAndFootnotesStay) {
  // "¶" after a heading or a term links to its own place: the page's way there, which the book
  // does not need. A footnote's back link in a paragraph, or a heading's number, stays.
  std::string page =
      "<html><body><div class='body'><h2 id='t'>Tides<a class='headerlink' "
      "href='#t'>\xC2\xB6</a></h2><dl>";
  for (int i = 0; i < 4; ++i) {
    const std::string id = "height" + std::to_string(i);
    page += "<dt id='" + id + "'><span>tide.</span><span>" + id + "</span><a href='#" + id +
            "'>\xC2\xB6</a></dt><dd><p>Gives the height of the water at the given hour, from "
            "the tables that the harbour office keeps, entry " +
            std::to_string(i) + ".</p></dd>";
  }
  page +=
      "</dl><h3 id='n'><a href='#n'>2</a> Notes</h3><p id='fn1'>The tables are kept for a "
      "year, and the office sends them on to the archive after that, with a note of the "
      "gauge that made them. <a href='#ref1'>\xE2\x86\xA9</a></p></div></body></html>";
  const Article a = extract(page);
  EXPECT_NE(a.text.find("tide.height3 Gives"), std::string::npos) << a.text;
  EXPECT_EQ(a.text.find("\xC2\xB6"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("2 Notes"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("\xE2\x86\xA9"), std::string::npos) << a.text;
}

TEST(Article, KeepsFootnoteAnchors) {
  Article a = extract(read_file("tests/fixtures/articles/footnotes.html"));
  EXPECT_NE(a.content.find("id=\"fn1\""), std::string::npos);
  EXPECT_NE(a.content.find("href=\"#fn1\""), std::string::npos);
}

TEST(Article, FailsOnABadPageUrlAndOnAnEmptyPage) {
  EXPECT_FALSE(ArticleExtractor::create(parse_document("<p>x</p>"), "not a url"));
  auto empty = ArticleExtractor::create(parse_document("<html><body>  </body></html>"), kPageUrl);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->extract());
}

}  // namespace
}  // namespace platform::html
