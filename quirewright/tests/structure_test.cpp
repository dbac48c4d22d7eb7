// The chapter keeps the article's structure through the pass through Markdown: headings, code
// blocks byte for byte, lists, tables, quotes, links, images and literal characters. Each case
// is one shape; the property is the same for all of them.
#include <gtest/gtest.h>

#include <string>

#include "platform/html/dom.h"
#include "platform/html/tests/structure.h"
#include "quirewright/src/chapter_files.h"

namespace quirewright::epub_generator {
namespace {

using platform::html::testing::outline;
using platform::html::testing::outline_difference;

struct Shape {
  const char* name;
  const char* html;
};

class StructureKept : public ::testing::TestWithParam<Shape> {};

TEST_P(StructureKept, ThroughMarkdown) {
  const std::string html = GetParam().html;
  const auto want = outline(platform::html::parse_fragment(html).root());
  const std::string chapter = markdown_pass(platform::html::parse_fragment(html));
  const auto got = outline(platform::html::parse_fragment(chapter).root());
  EXPECT_EQ(outline_difference(want, got), "") << html << "\n---\n" << chapter;
}

INSTANTIATE_TEST_SUITE_P(
    CodeBlocks, StructureKept,
    ::testing::Values(
        Shape{"rule_of_dashes_first",
              "<pre>-----\nname | value\n-----\n</pre><h2>Later heading</h2>"
              "<p>See <a href='https://x.org/a'>#1</a>.</p>"},
        Shape{"rule_of_equals_first",
              "<pre>=====\ntitle\n=====\n</pre><h3>Later</h3><p><a href='/b'>link</a></p>"},
        Shape{"yaml_front_matter", "<pre><code>---\nkey: value\n---\n</code></pre><p>after</p>"},
        Shape{"underlined_line", "<pre>Title\n=====\n\nSub\n---\n</pre><p>x</p>"},
        Shape{"fences_inside", "<pre>```\n~~~\n````\n</pre><pre>~~~~\ncode\n~~~~</pre>"},
        Shape{"markdown_line_starts",
              "<pre># h\n&gt; q\n- item\n1. one\n2) two\n+ p\n* s\n| a | b |\n[x]: /u\n***\n"
              "&lt;div&gt;\n&lt;!-- c --&gt;\n{#id}\n</pre>"},
        Shape{"white_space", "<pre>\n\n    four\n\tTab\ttab\ntrailing   \n\n\nlast</pre>"},
        Shape{"backslashes_and_entities", "<pre>a\\*b\\\\ &amp;amp; &lt;b&gt; $x$ [^1]</pre>"},
        Shape{"in_list_and_quote",
              "<ul><li>item<pre>---\nx\n---</pre></li></ul>"
              "<blockquote><pre>===\n&gt; y</pre><p>quoted</p></blockquote>"},
        Shape{"inline_code",
              "<p><code>a`b</code> <code>``</code> <code> x </code> <code>*n*</code> "
              "<code>&lt;br&gt;</code> <code>\\</code></p>"},
        Shape{"code_in_table",
              "<table><tr><th>k</th><th>v</th></tr><tr><td><code>a|b</code></td>"
              "<td><code>`</code></td></tr></table>"}),
    [](const auto& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Prose, StructureKept,
    ::testing::Values(
        Shape{"line_starts",
              "<p>- a<br>+ b<br>* c<br>= d<br>===<br>---<br>1. e<br>2) f<br># g<br>&gt; h<br>"
              "| i |<br>~~~<br>```<br>[x] j<br>[ ] k<br>    l<br>\tm<br>[n]: /o</p>"},
        // A line of dashes with a colon below a line reads as a table's delimiter row.
        Shape{"table_delimiter_line_starts",
              "<p>a<br>:---</p><p>b<br>:-:<br>c</p><p>:--</p>"
              "<ul><li>d<br>:--</li></ul><blockquote><p>e<br>:---:</p></blockquote>"},
        Shape{"markdown_characters",
              "<p>*a* _b_ **c** `d` ~~e~~ [f](g) ![h](i) &lt;j&gt; &amp;amp; \\ | { } #</p>"},
        Shape{"html_looking_text",
              "<p>&lt;div class=\"x\"&gt;text&lt;/div&gt; &lt;!-- no --&gt;</p>"},
        Shape{"headings",
              "<h1># one #</h1><h2>two ##</h2><h3>Set {a, b}</h3><h4>Ref {#x}</h4>"
              "<h5>Cls {.y}</h5><h6>- six</h6>"},
        Shape{"lists",
              "<ol start='3'><li>1. x</li><li><ul><li>- y</li><li>z<ol><li>w</li></ol></li>"
              "</ul></li></ol><ul><li><p>a</p><p>b</p></li><li></li></ul>"},
        Shape{"table",
              "<table><tr><th>a|b</th><th>c\\</th></tr><tr><td>*d*</td><td>- e</td></tr>"
              "</table>"},
        Shape{"table_of_paragraphs",
              "<table><thead><tr><th><p>Name</p></th><th><p>Value</p></th></tr></thead>"
              "<tbody><tr><td><p><code>'calls'</code></p></td><td><p>call count</p></td></tr>"
              "</tbody></table>"},
        Shape{"quotes",
              "<blockquote><p>&gt; a</p><blockquote><h2>b</h2></blockquote></blockquote>"},
        Shape{"links_and_images",
              "<p><a href='https://x.org/a b(c)?d=1&amp;e=2#f'>t [1]</a> "
              "<a href='/p\\q'>back</a> <img src='i m.png' alt='a ] b'> "
              "<a href='/l'><img src='j.png' alt='pic'></a></p>"},
        // A label ends at its first bracket, in code too: "[`]:x`](u)" reads as a definition.
        Shape{"links_opening_with_code_that_reads_as_a_label",
              "<p><a href='u'><code>]:x</code></a></p><p><a href='v'><code>a]: b</code></a> c</p>"
              "<ul><li><code><a href='w'>]:\\</a></code><a href='https://x.org/'>y</a></li></ul>"
              "<a href='/z'><p><code>]:z</code></p></a>"},
        Shape{"rules", "<p>a</p><hr><p>---</p><p>===</p><p>b</p>"},
        Shape{"emphasis_beside_punctuation",
              "<p>a<b>(x)</b>b <b>Note:</b> text <em><code>c</code></em>d <em>*</em>e "
              "<em> </em> <strong>-</strong></p>"},
        Shape{"empty_items_in_items",
              "<ul><li><ul><li><ul><li></li></ul></li></ul></li><li><ol><li></li></ol></li></ul>"},
        Shape{"neighbours",
              "<p><code>a</code><code>`b</code> <em>c</em><em>d</em> x<a href='/l'>  </a>y "
              "<strong>a<code> #\t</code>a</strong></p>"}),
    [](const auto& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Tables, StructureKept,
    ::testing::Values(
        Shape{"cells_holding_lists",
              "<table><tr><th>a</th><th>b</th></tr><tr><td><ul><li>x</li><li>y</li></ul></td>"
              "<td>d</td></tr></table>"},
        Shape{"cells_holding_code_headings_quotes_and_paragraphs",
              "<table><tr><td><pre>---\nint a;\n</pre></td><td><h3>T</h3><p>p1</p><p>p2</p></td>"
              "<td><blockquote><p>&gt; q</p></blockquote></td></tr><tr><td>*</td><td></td>"
              "<td><ol start='2'><li>n</li></ol></td></tr></table>"},
        Shape{"one_column",
              "<table><tr><th>k</th></tr><tr><td>v</td></tr><tr><td>w</td></tr></table>"},
        Shape{"one_cell", "<table><tr><td><p>a</p><p>b</p></td></tr></table>"},
        Shape{"breaks_in_cells_and_headings",
              "<table><tr><td>a<br>b</td><td>c<br><br>d</td></tr></table><h2>one<br>two</h2>"},
        Shape{"ragged_rows_spans_and_a_caption",
              "<table><caption>Cap <b>x</b></caption><tr><td colspan='2'>wide</td></tr>"
              "<tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>"},
        Shape{"nested",
              "<table><tr><td>side</td><td><table><tr><td><ul><li>i</li></ul></td>"
              "<td>j</td></tr></table><p>after</p></td></tr></table>"},
        Shape{"in_a_list_and_a_quote",
              "<ul><li>item<table><tr><td><p>a</p><p>b</p></td><td>c</td></tr></table></li>"
              "</ul><blockquote><table><tr><td><ul><li>x</li></ul></td></tr></table></blockquote>"},
        Shape{"rules_of_dashes_in_cells",
              "<table><tr><td>---</td><td><p>===</p><p>x</p></td></tr><tr><td>-</td>"
              "<td><ul><li>y</li></ul><p>- - -</p></td></tr></table><p>---</p>"},
        Shape{"cell_a_link_leads_to",
              "<table><tr><td id='c'>k</td><td>v</td></tr></table><p><a href='#c'>to c</a></p>"},
        Shape{"layout_table",
              "<table role='presentation'><tr><td><h2>Menu</h2></td><td><p>Story</p>"
              "</td></tr></table>"}),
    [](const auto& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LinksAnchorsAndElements, StructureKept,
    ::testing::Values(
        Shape{"links_inside_code",
              "<p><code>#include &lt;<a href='https://x.org/e.hpp'>e.hpp</a>&gt;</code> and "
              "<code><a href='u'>--opt</a></code> and <code><code><a href='#v'>v</a></code> 3 [1]"
              "</code> <code>a<br>b</code></p><p id='v'>v</p>"},
        Shape{"anchor_around_blocks",
              "<p>w</p><a name='x'><table><tr><td>k</td><td>v</td></tr></table><hr><h2>Next</h2>"
              "</a><p><a href='#x'>up</a></p>"},
        Shape{"link_around_blocks",
              "<a href='#g' id='g'><h2>New functions</h2></a><a href='/u'><p>a</p><p>b</p></a>"},
        Shape{"unknown_elements",
              "<ul><li>Returns: {number|Array<string>}</string></li></ul><p>a<x-y>b</x-y>c</p>"},
        Shape{"targets_inside_code_blocks",
              "<pre><span id='VALx'>val</span> x</pre><p><a href='#VALx'>x</a></p>"},
        Shape{"empty_anchor_targets",
              "<p><a href='#NAME'>NAME</a></p><h2>NAME <a name='NAME'></a>"
              "</h2><p>text</p>"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quirewright::epub_generator
