#include "platform/html/xhtml.h"

#include <gtest/gtest.h>

#include "platform/html/svg.h"
#include "platform/html/tests/tree_dump.h"
#include "platform/html/tests/xml_check.h"

namespace platform::html {
namespace {

struct Case {
  const char* in;
  const char* out;
};

// The writer's text for `in`; the tree book_tree makes of the same page must write it too, since
// the roads write that tree, and book_packed must pack that very tree.
std::string written(const char* in) {
  Document doc = parse_fragment(drop_non_xml_chars(in));
  std::string out = write_xhtml(doc.root());
  Document tree = book_tree(doc.root());
  EXPECT_EQ(write_xhtml(tree.root()), out) << "book tree of " << in;
  EXPECT_EQ(testing::dump(book_packed(doc.root()).unpack().root()), testing::dump(tree.root()))
      << "packed book tree of " << in;
  return out;
}

// Texts that the writer joins (around unwrapped or dropped elements) or leaves empty, list items
// it opens, void elements: the packed tree must hold what book_tree holds.
TEST(XhtmlWriter, PackedBookTreeIsTheBookTree) {
  const char* const pages[] = {
      "a<foo>b</foo>c<script>x</script>d",
      "<p>a&#1;b&#x0;</p>&#1;",
      "<ul>loose<b>bold</b><li>item</li>tail</ul>",
      "<img src=a.png>text<br>more<hr>",
      "<img src='javascript:x' alt='alt'>after",
      "<div><p>one</p>two<section>three</section></div>",
      "<svg><circle r='1'/><text>t</text></svg><math><mi>x</mi></math>",
  };
  for (const char* page : pages) written(page);
}

TEST(XhtmlWriter, ClosesEscapesAndDropsPageHints) {
  const Case cases[] = {
      {"<img src='a.png' loading='lazy' data-id='5'>", "<img src=\"a.png\" />"},
      {"<br>", "<br />"},
      {"<br/>", "<br />"},
      {"a</br>b", "a<br />b"},
      {"<hr class='x'>", "<hr class=\"x\" />"},
      {"<IMG SRC='x'>", "<img src=\"x\" />"},
      {"<img srcset=\"a 1x, b 2x\" decoding=async fetchpriority=high src=a.png>",
       "<img src=\"a.png\" />"},
      {"<img src=a.png data-src-set_2=\"x\" data-=\"y\" alt=''>", "<img src=\"a.png\" alt=\"\" />"},
      {"<img data-src-set_2=\"x\" data-=\"y\" alt='seen'>", "seen"},
      {"<input disabled>", "<input disabled=\"\" />"},
      {"<wbr><source src=v.mp4></source>", "<wbr />"},
      {"<table><colgroup span='2'></colgroup></table>",
       "<table><colgroup span=\"2\"></colgroup></table>"},
      // Attributes go from elements only: the same words in text and code stay.
      {"<p>text sizes=10 more</p>", "<p>text sizes=10 more</p>"},
      {"<pre><code>&lt;div data-x=\"1\" onclick=\"f()\"&gt;</code></pre>",
       "<pre><code>&lt;div data-x=\"1\" onclick=\"f()\"&gt;</code></pre>"},
      {"<p>a &amp; b &lt; c &gt; d &quot;e&quot; &nbsp;</p>",
       "<p>a &amp; b &lt; c &gt; d \"e\" \xC2\xA0</p>"},
      {"<a title='say \"hi\" &amp; go' href='x?a=1&amp;b=2'>l</a>",
       "<a title=\"say &quot;hi&quot; &amp; go\" href=\"x?a=1&amp;b=2\">l</a>"},
      {"<h2 id=\"intro\" class=\"t\">A</h2>", "<h2 id=\"intro\" class=\"t\">A</h2>"},
      {"<p>x<!-- note -- here -->y</p>", "<p>xy</p>"},
      // Names XML cannot carry: the element is unwrapped, the attribute dropped.
      {"<x:y>in</x:y><p a<b=\"1\" ok=\"2\">t</p>", "in<p>t</p>"},
      {"<p>\x01"
       "bell\x0B</p>",
       "<p>bell</p>"},
      {"<p>unclosed<div>", "<p>unclosed</p><div></div>"},
      {"<h1 xmlns:epub=\"http://www.idpf.org/2007/ops\" epub:type=\"chapter\">C</h1>",
       "<h1 xmlns:epub=\"http://www.idpf.org/2007/ops\" epub:type=\"chapter\">C</h1>"},
  };
  for (const Case& c : cases) {
    std::string out = written(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(testing::fragment_fault(out), "") << c.in;
  }
}

TEST(XhtmlWriter, LeavesActiveContentBehind) {
  const Case cases[] = {
      {"<p>a</p><script>alert(1)</script><p>b</p>", "<p>a</p><p>b</p>"},
      {"<SCRIPT type='x'>1</Script >z", "z"},
      {"a<script>never closed", "a"},
      {"<iframe src='x'>inner</iframe><object data='y'><param name='a'></object>ok", "ok"},
      {"<embed src='x.swf'>after", "after"},
      {"<img src=\"a.png\" onerror=\"alert(1)\" alt=\"x\">", "<img src=\"a.png\" alt=\"x\" />"},
      // An image without a source it may keep shows its alt text, as one without any source.
      {"<p><img src=\"javascript:x\" alt=\"alt\"><img src=\" vbscript:y\"></p>", "<p>alt</p>"},
      {"<div ONCLICK='x' class=\"k\">t</div>", "<div class=\"k\">t</div>"},
      {"<a href=\"javascript:alert(1)\">l</a>", "<a>l</a>"},
      {"<a href=' JaVa\tScRiPt:x'>l</a>", "<a>l</a>"},
      {"<a href=\"&#106;avascript:x\">l</a>", "<a>l</a>"},
      {"<a href=\"java&#x73;cript&colon;x\">l</a>", "<a>l</a>"},
      {"<a href=\"java&#9;script:x\">l</a>", "<a>l</a>"},
      {"<a href=\"java&#10;script:x\">l</a>", "<a>l</a>"},
      {"<a href=\"java&#13;script:x\">l</a>", "<a>l</a>"},
      {"<a href=\"&#32;javascript:x\">l</a>", "<a>l</a>"},
      {"<a href=\"java&Tab;script:x\">l</a>", "<a>l</a>"},
      // A character XML cannot carry is left out of the written value; the check sees that value.
      {"<a href=\"java&#4;script:x\">l</a>", "<a>l</a>"},
      {"<a href=\"VBScript:x\">l</a><form action=\"javascript:x\"></form>",
       "<a>l</a><form></form>"},
      {"<a href=\"data:text/html;base64,PHNjcmlwdD4=\">l</a>", "<a>l</a>"},
      {"<a href=\"DATA: Text/HTML,<script>x</script>\">l</a>", "<a>l</a>"},
      {"<svg><script>x</script><a xlink:href=\"javascript:x\"><set attributeName=\"href\" "
       "to=\"javascript:x\"></set><animate attributeName=\"xlink:href\" "
       "values=\"a;javascript:x\"></animate>t</a></svg>",
       "<svg xmlns=\"http://www.w3.org/2000/svg\"><a>t</a></svg>"},
      {"<svg><foreignObject><iframe src=x></iframe>f</foreignObject></svg>",
       "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
      // Left alone: ordinary links, images as data, text that merely mentions the words.
      {"<a href=\"https://e.org/javascript:x\">l</a>",
       "<a href=\"https://e.org/javascript:x\">l</a>"},
      {"<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\" />"},
      {"<p>onion=3 and javascript: in text</p>", "<p>onion=3 and javascript: in text</p>"},
      {"<div class=\"math-block-row\"><img class=\"math-display\" src=\"m/1.png\" alt=\"x<y\"/>"
       "<span class=\"eq-num\">(1)</span></div>",
       "<div class=\"math-block-row\"><img class=\"math-display\" src=\"m/1.png\" alt=\"x&lt;y\" />"
       "<span class=\"eq-num\">(1)</span></div>"},
      {"<!-- <script>x</script> -->", ""},
      {"a < b <3", "a &lt; b &lt;3"},
  };
  for (const Case& c : cases) {
    std::string out = written(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(testing::fragment_fault(out), "") << c.in;
  }
}

// Books take only the current vocabulary in its places: what a page wrote outside it keeps its
// text and loses the element, the attribute or the value a validator would refuse.
TEST(XhtmlWriter, KeepsToWhatABookMayHold) {
  const Case cases[] = {
      {"<font color=red>a</font><center>b</center><tt>c</tt><my-box x=1>d</my-box>", "abcd"},
      {"<style>p{}</style><title>T</title><meta name=a content=b><link rel=x href=y>"
       "<noscript>n</noscript><template><p>t</p></template>text",
       "text"},
      {"<p align=center bgcolor=red width=100px style=\"color:red\" lang=en-GB dir=rtl>p</p>",
       "<p style=\"color:red\" lang=\"en-GB\" dir=\"rtl\">p</p>"},
      {"<p lang=\"english please\" dir=sideways hidden=false tabindex=1 role=x aria-hidden=true>"
       "p</p>",
       "<p hidden=\"\">p</p>"},
      {"<img src=a.png width=100px height=20 border=0 alt=a>",
       "<img src=\"a.png\" height=\"20\" alt=\"a\" />"},
      {"<ol start=abc type=disc><li value=x>a</li></ol><ol start=-2 type=i reversed=no>"
       "<li value=3>b</li></ol>",
       "<ol><li>a</li></ol><ol start=\"-2\" type=\"i\" reversed=\"\"><li value=\"3\">b</li></ol>"},
      {"<table><tr><td colspan=0 rowspan=x>a</td><td colspan=2 rowspan=0>b</td>"
       "<th scope=row>c</th><th scope=up>d</th></tr></table>",
       "<table><tbody><tr><td>a</td><td colspan=\"2\" rowspan=\"0\">b</td><th scope=\"row\">c</th>"
       "<th>d</th></tr></tbody></table>"},
      // Dates must exist; edits take a date or a date and time, <time> also months and times.
      {"<time datetime=yesterday>a</time><time datetime=2023-02-29>b</time>"
       "<time datetime=2024-02-29>c</time><time datetime=\"2024-02-29T23:59:59.5+01:00\">d</time>"
       "<time datetime=2024-13>e</time><time datetime=08:30>f</time><del datetime=08:30>g</del>"
       "<ins datetime=\"2024-01-01 10:00Z\">h</ins>",
       "<time>a</time><time>b</time><time datetime=\"2024-02-29\">c</time>"
       "<time datetime=\"2024-02-29T23:59:59.5+01:00\">d</time><time>e</time>"
       "<time datetime=\"08:30\">f</time><del>g</del>"
       "<ins datetime=\"2024-01-01 10:00Z\">h</ins>"},
      {"<map name=m><area href=#x alt=a>m</map><area alt=b><audio src=a.mp3></audio>"
       "<video src=v.mp4><source src=v.webm><track src=t.vtt>v</video>"
       "<picture><source srcset=a.webp><img src=p.jpg alt=p></picture>",
       "mv<img src=\"p.jpg\" alt=\"p\" />"},
      {"<img alt=\"no source\">", "no source"},
      // Misplaced items lose their element; blocks inside phrasing keep their words apart.
      {"<li>a</li><dt>b</dt><dd>c</dd><figcaption>d</figcaption><rt>e</rt>", "a b c d e"},
      {"<span><div>a</div><div>b</div></span>", "<span>a b </span>"},
      {"<h2><p>a</p></h2>", "<h2>a </h2>"},
      // Content written straight into a list goes into an item of its own.
      {"<ul>a<li>b</li><b>c</b> <i>d</i></ul>",
       "<ul><li>a</li><li>b</li><li><b>c</b> <i>d</i></li></ul>"},
      {"<dl><dt>t</dt>x<dd>y</dd></dl>", "<dl><dt>t</dt><dd>x</dd><dd>y</dd></dl>"},
      {"<ul><font><li>a</li>b</font></ul>", "<ul><li>a</li><li>b</li></ul>"},
      {"<header><header>a</header><footer>b</footer></header>", "<header>a b </header>"},
      {"<a href=#x>x<a href=#y>y</a></a>", "<a href=\"#x\">x</a><a href=\"#y\">y</a>"},
      {"<p><input type=checkbox checked=yes disabled><input checked><input type=email></p>",
       "<p><input type=\"checkbox\" checked=\"\" disabled=\"\" /><input /></p>"},
      {"<bdo>a</bdo><bdo dir=rtl>b</bdo>", "a<bdo dir=\"rtl\">b</bdo>"},
      {"<table><tr><th><h2>a</h2></th></tr></table><address><header>b</header></address>",
       "<table><tbody><tr><th>a </th></tr></tbody></table><address>b </address>"},
      {"<details>a</details><details> <summary>s</summary>b</details><dfn><dfn>c</dfn></dfn>",
       "a <details> <summary>s</summary>b</details><dfn>c</dfn>"},
      {"<figure><figcaption>a</figcaption><p>b</p></figure><figure><p>c</p>"
       "<figcaption>d</figcaption><p>e</p></figure>",
       "<figure><figcaption>a</figcaption><p>b</p></figure><figure><p>c</p>d <p>e</p></figure>"},
      // Inline styles a CSS parser would stop at are left out whole.
      {"<p style=\"color: red; margin: calc(1em + 2px);\">a</p><p style=\"color: red; }{\">b</p>"
       "<p style=\"content: 'x;}'\">c</p><p style=\"color\">d</p><p style=\"a:b /* c\">e</p>",
       "<p style=\"color: red; margin: calc(1em + 2px);\">a</p><p>b</p>"
       "<p style=\"content: 'x;}'\">c</p><p>d</p><p>e</p>"},
      {"<p lang=en xml:lang=fr>a</p><p lang=en-GB xml:lang=EN-gb xml:space=x>b</p>",
       "<p lang=\"en\">a</p><p lang=\"en-GB\" xml:lang=\"EN-gb\">b</p>"},
      // Foreign vocabularies are their own: their attributes pass as before.
      {"<svg viewBox=\"0 0 1 1\" width=10px><rect fill=red width=1 /></svg>",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1 1\" width=\"10px\">"
       "<rect fill=\"red\" width=\"1\"></rect></svg>"},
  };
  for (const Case& c : cases) {
    std::string out = written(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(testing::fragment_fault(out), "") << c.in;
  }
}

TEST(XhtmlWriter, RewritesReferencesThroughTheCallback) {
  XhtmlOptions options;
  options.rewrite = [](std::string_view element, std::string_view attribute,
                       std::string_view value) -> std::optional<std::string> {
    if (element == "img" && attribute == "src" && value == "a.webp") return "a.jpg";
    return std::nullopt;
  };
  EXPECT_EQ(fragment_to_xhtml("<img src=a.webp alt=a.webp><a href=a.webp>a.webp</a>", options),
            "<img src=\"a.jpg\" alt=\"a.webp\" /><a href=\"a.webp\">a.webp</a>");
}

TEST(XhtmlWriter, DeepNestingIsWrittenWithoutRecursion) {
  Node root(NodeType::Document);
  Node* at = &root;
  for (int i = 0; i < 100000; ++i) at = at->append_child(make_element("span"));
  at->append_child(make_text("x"));
  std::string out = write_xhtml(root);
  EXPECT_EQ(out.size(), 100000u * (6 + 7) + 1);
  EXPECT_TRUE(out.starts_with("<span><span>"));
}

TEST(SvgSanitiser, RemovesScriptsByNamespaceAndResolvedValue) {
  std::string svg = sanitize_svg(
      "<?xml version=\"1.0\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:s=\"http://www.w3.org/2000/svg\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"4\" onload=\"x()\">"
      "<s:script>alert(1)</s:script><script xmlns=\"urn:other\">1</script>"
      "<a xlink:href=\"java&#9;script:alert(2)\"><rect width=\"4\" height=\"4\"/></a>"
      "<a href=\"&#32;javascript:alert(3)\">t</a>"
      "<a href=\"data:text/html,&lt;script&gt;x&lt;/script&gt;\">d</a>"
      "<animate attributeName=\"href\" values=\"a;javascript:alert(4)\"/>"
      "<s:set attributeName=\"xlink:href\" to=\"javascript:alert(5)\"/>"
      "<foreignObject><div xmlns=\"http://www.w3.org/1999/xhtml\">h</div></foreignObject>"
      "<use xlink:href=\"#r\"/><text x=\"1\">a &amp; b<![CDATA[ <c> ]]></text>"
      "<!-- c --><u:g><rect/></u:g><rect u:fill=\"red\"/></svg>");
  // The links' drawings stay where they stood; their text could not stand there.
  EXPECT_EQ(svg,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\"><rect width=\"4\" "
            "height=\"4\"/><use/><text x=\"1\">a &amp; b &lt;c&gt; </text></svg>");
  EXPECT_EQ(testing::xml_fault(svg), "");
}

// Each case: the inside of an <svg> root, and what is written of it.
TEST(SvgSanitiser, KeepsOnlyDrawingVocabularyInItsPlaces) {
  struct SvgCase {
    const char* name;
    const char* inside;
    const char* written;
  };
  const SvgCase cases[] = {
      {"XHTML elements",
       "<h:meta xmlns:h='http://www.w3.org/1999/xhtml' h:content='x'/>"
       "<img xmlns='http://www.w3.org/1999/xhtml' src='x.png'/>"
       "<h:form xmlns:h='http://www.w3.org/1999/xhtml'><rect width='1' height='1'/></h:form>",
       ""},
      {"elements SVG does not have, or that are not drawing",
       "<handler type='application/ecmascript'>alert(1)</handler><metadata>m</metadata>"
       "<set attributeName='onclick' to='alert(1)'/><animate attributeName='fill'/>"
       "<font horiz-adv-x='1'/><cursor/><foreignObject width='1' height='1'/>",
       ""},
      {"other namespaces' attributes and attributes the element does not take",
       "<rect xmlns:i='urn:i' i:label='l' width='1' height='1' r='2' data-x='1' foo='bar' "
       "onclick='x()' xml:base='http://e/'/>",
       "<rect width=\"1\" height=\"1\"/>"},
      {"a link's drawing stays, in the link's place", "<a href='#r'><circle r='1'/>text</a>",
       "<circle r=\"1\"/>"},
      {"a link in text keeps its words",
       "<text>see <a xlink:href='data:text/plain,hi'><tspan>this</tspan></a></text>",
       "<text>see <tspan>this</tspan></text>"},
      {"an element missing what it needs", "<rect width='1'/><path/><circle r='1'/>",
       "<circle r=\"1\"/>"},
      {"an element where its parent cannot hold it",
       "<stop offset='0'/><tspan>t</tspan><g><feBlend in2='a'/></g>", "<g/>"},
      {"text where only elements may stand", "<g>words<rect width='1' height='1'/> </g>",
       "<g><rect width=\"1\" height=\"1\"/> </g>"},
      {"values outside an attribute's list",
       "<rect width='1' height='1' fill-rule='bogus' stroke-linecap=' round '/>",
       "<rect width=\"1\" height=\"1\" stroke-linecap=\"round\"/>"},
      {"the same attribute name with values of its own per element",
       "<filter id='f'><feComposite in2='a' operator='erode'/><feMorphology operator='erode'/>"
       "</filter>",
       "<filter id=\"f\"><feComposite in2=\"a\"/><feMorphology operator=\"erode\"/></filter>"},
      {"ids that are not names, or not the first",
       "<g id='1a'/><g id='a b'/><g id=' ok '/><g id='ok'/><g xml:lang='not a lang' lang='en-GB'/>",
       "<g/><g/><g id=\"ok\"/><g/><g lang=\"en-GB\"/>"},
      {"references only to elements written",
       "<linearGradient id='g'><stop offset='0'/></linearGradient><rect id='r' width='1' "
       "height='1' fill='url(#g)' stroke='url(#gone)'/><use href='#r'/><use xlink:href='#gone'/>"
       "<use xlink:href='other.svg#r'/><use href='http://evil.example/x.svg#r'/>"
       "<rect width='1' height='1' fill=\"url( '#g' )\" mask='url(http://evil.example/m#a)'/>",
       "<linearGradient id=\"g\"><stop offset=\"0\"/></linearGradient><rect id=\"r\" "
       "width=\"1\" height=\"1\" fill=\"url(#g)\"/><use href=\"#r\"/><use/><use/><use/>"
       "<rect width=\"1\" height=\"1\" fill=\"url( '#g' )\"/>"},
      {"pictures only when carried inside",
       "<image width='1' height='1' xlink:href='http://evil.example/p.png'/>"
       "<image width='1' height='1' href='p.png'/>"
       "<image width='1' height='1' xlink:href='data:image/png;base64,iVBORw0K'/>"
       "<image width='1' height='1' href='data:image/svg+xml;base64,PHN2Zy8+'/>",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
       "<image width=\"1\" height=\"1\"/><image width=\"1\" height=\"1\"/><image width=\"1\" "
       "height=\"1\" xlink:href=\"data:image/png;base64,iVBORw0K\"/><image width=\"1\" "
       "height=\"1\"/></svg>"},
      {"style that reaches outside",
       "<style>.a{fill:red}</style><style>@import 'http://evil.example/s.css';</style>"
       "<style>.b{fill:url(http://evil.example/p#g)}</style><style>.c{fill:u\\72l(x)}</style>"
       "<rect width='1' height='1' style='fill:url(https://evil.example/p)'/>"
       "<rect width='1' height='1' style='fill:blue'/>",
       "<style>.a{fill:red}</style><rect width=\"1\" height=\"1\"/><rect width=\"1\" "
       "height=\"1\" style=\"fill:blue\"/>"},
      {"descriptions before a filter's primitives only",
       "<filter><title>t</title><feOffset/><desc>late</desc></filter>",
       "<filter><title>t</title><feOffset/></filter>"},
      {"each channel's function once and in order",
       "<filter><feComponentTransfer><feFuncG type='identity'/><feFuncR type='identity'/>"
       "<feFuncB type='identity'/><feFuncB type='identity'/><feFuncA type='bogus'/>"
       "</feComponentTransfer></filter>",
       "<filter><feComponentTransfer><feFuncG type=\"identity\"/><feFuncB type=\"identity\"/>"
       "</feComponentTransfer></filter>"},
      {"lighting needs one light",
       "<filter><feDiffuseLighting/><feSpecularLighting><fePointLight/><feSpotLight/>"
       "</feSpecularLighting></filter>",
       "<filter><feSpecularLighting><fePointLight/></feSpecularLighting></filter>"},
      {"no reference to what may not be written",
       "<style id='s'>@import 'x.css';</style><text><textPath id='p' xlink:href='#gone'>t"
       "</textPath></text><use href='#s'/><use href='#p'/>",
       "<text>t</text><use/><use/>"},
      {"url( where no property takes one is only text",
       "<polygon points='0,0 1,1 url(,2' fill='url(#gone)'/>",
       "<polygon points=\"0,0 1,1 url(,2\"/>"},
      {"a scripted address is no value of any attribute",
       "<text x='vbscript:x' y='1'>t</text><path d='javascript:9,3 z'/>", "<text y=\"1\">t</text>"},
      {"an element whose children all go is written empty",
       "<g><style>@import 'x.css';</style></g><text><textPath xlink:href='#gone'/></text>"
       "<filter><feDiffuseLighting/></filter>",
       "<g/><text/><filter/>"},
      {"white space a value holds by reference, which a reader takes for spaces if written",
       "<text x='1&#9;2' y='3&#10;4&#13;5'>t</text>",
       "<text x=\"1&#9;2\" y=\"3&#10;4&#13;5\">t</text>"},
      {"text on a path that is not there stays text",
       "<text><textPath xlink:href='#gone'>on <tspan>it</tspan></textPath></text>",
       "<text>on <tspan>it</tspan></text>"},
  };
  const std::string open =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">";
  for (const SvgCase& c : cases) {
    const std::string svg = sanitize_svg(open + c.inside + "</svg>");
    // A case that writes a link names the root too: its namespace is declared there.
    const std::string written = c.written;
    std::string expected = written;
    if (written.empty()) {
      expected = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    } else if (!written.starts_with("<svg ")) {
      expected = "<svg xmlns=\"http://www.w3.org/2000/svg\">" + written + "</svg>";
    }
    EXPECT_EQ(svg, expected) << c.name;
    EXPECT_EQ(testing::xml_fault(svg), "") << c.name;
    EXPECT_EQ(sanitize_svg(svg), svg) << c.name << ": a second pass changes it";
  }
}

TEST(SvgSanitiser, RefusesWhatItCannotCheck) {
  const std::string empty = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  const char* inputs[] = {
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><g>",  // not well-formed
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one input, split to fit the line
      "<!DOCTYPE svg [<!ENTITY j \"javascript:x\">]><svg xmlns=\"http://www.w3.org/2000/svg\">"
      "<a href=\"&j;\">x</a></svg>",
      "<svg><rect/></svg>",  // no SVG namespace: not an SVG image
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><script>x</script></html>",
      "",
  };
  for (const char* input : inputs) EXPECT_EQ(sanitize_svg(input), empty) << input;
}

}  // namespace
}  // namespace platform::html
