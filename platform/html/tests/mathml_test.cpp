#include "platform/html/mathml.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/html/html_to_markdown.h"

namespace platform::html {
namespace {

// The formula of `html` as clean_math() rebuilds it, as HTML; "" when nothing is left.
std::string cleaned(const std::string& html) {
  Document doc = parse_fragment(html);
  Node* math = doc.root().find_first([](const Node& n) { return n.is_element("math"); });
  if (math == nullptr) return "no formula parsed";
  NodePtr clean = clean_math(*math);
  return clean ? clean->outer_html() : "";
}

struct Case {
  const char* name;
  const char* html;
  const char* math;
};

class CleanMath : public ::testing::TestWithParam<Case> {};

TEST_P(CleanMath, KeepsMathMLsOwnVocabulary) {
  EXPECT_EQ(cleaned(GetParam().html), GetParam().math) << GetParam().html;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanMath,
    ::testing::Values(
        Case{"formula_with_source_kept_whole",
             "<math display='block' alttext='x^2'><semantics><mrow><msup><mi "
             "mathvariant='normal'>x</mi><mn>2</mn></msup><mo stretchy='false' "
             "form='infix'>+</mo><mfrac linethickness='0'><mn>1</mn><mn>2</mn></mfrac></mrow>"
             "<annotation encoding='application/x-tex'>x^2+\\frac12</annotation></semantics>"
             "</math>",
             "<math display=\"block\" alttext=\"x^2\"><semantics><mrow><msup><mi "
             "mathvariant=\"normal\">x</mi><mn>2</mn></msup><mo stretchy=\"false\" "
             "form=\"infix\">+</mo><mfrac linethickness=\"0\"><mn>1</mn><mn>2</mn></mfrac></mrow>"
             "<annotation encoding=\"application/x-tex\">x^2+\\frac12</annotation></semantics>"
             "</math>"},
        Case{"active_and_foreign_content_dropped",
             "<math onclick='alert(1)' href='javascript:alert(2)' style='color:red' id='f'>"
             "<mi href='https://evil.example/' xlink:href='https://evil.example/' id='x' "
             "onmouseover='alert(3)' class='var k' mathcolor='#f00' data-x='1'>x</mi>"
             "<script>alert(4)</script><mglyph src='https://evil.example/g.png'></mglyph>"
             "<annotation-xml encoding='text/html'><a href='https://evil.example/'>go</a>"
             "</annotation-xml><maction actiontype='statusline'><mi>y</mi><mtext>tip</mtext>"
             "</maction></math>",
             "<math><mi class=\"var k\" mathcolor=\"#f00\">x</mi><mi>y</mi></math>"},
        Case{"values_a_reader_rejects_dropped",
             "<math display='wide'><mi mathvariant='gothic' mathcolor='url(x)' dir='up'>x</mi>"
             "<mspace width='1em' height='tall'></mspace><mo lspace='0.2em' rspace='-.5ex' "
             "maxsize='infinity' fence='yes'>(</mo><mtable columnalign='left right' "
             "rowalign='middle'><mtr><mtd columnspan='0' rowspan='2'><mn>1</mn></mtd></mtr>"
             "</mtable><mi class='a/b'>z</mi></math>",
             "<math><mi>x</mi><mspace width=\"1em\"></mspace><mo lspace=\"0.2em\" "
             "rspace=\"-.5ex\" maxsize=\"infinity\">(</mo><mtable columnalign=\"left "
             "right\"><mtr><mtd rowspan=\"2\"><mn>1</mn></mtd></mtr></mtable><mi>z</mi></math>"},
        Case{"wrong_number_of_children_becomes_a_row",
             "<math><mfrac><mi>a</mi></mfrac><msubsup><mi>b</mi><mn>1</mn></msubsup>"
             "<mroot><mi>c</mi><mn>3</mn></mroot></math>",
             "<math><mrow><mi>a</mi></mrow><mrow><mi>b</mi><mn>1</mn></mrow><mroot><mi>c</mi>"
             "<mn>3</mn></mroot></math>"},
        Case{"text_outside_tokens_becomes_text_tokens",
             "<math><mrow>  a\n <foo><mi>b</mi> c </foo></mrow><mi>d<bar>e</bar></mi></math>",
             "<math><mrow><mtext>a</mtext><mi>b</mi><mtext>c</mtext></mrow><mi>de</mi></math>"},
        Case{"table_cells_and_rows_put_in_place",
             "<math><mtable><mtd><mi>a</mi></mtd><mi>b</mi><mtr><mi>c</mi></mtr>"
             "<mlabeledtr></mlabeledtr></mtable><mtd><mi>d</mi></mtd></math>",
             "<math><mtable><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr>"
             "<mtr><mtd><mi>c</mi></mtd></mtr><mtr></mtr></mtable><mrow><mi>d</mi></mrow>"
             "</math>"},
        Case{"multiscripts_kept_when_sound",
             "<math><mmultiscripts><mi>F</mi><mn>1</mn><none></none><mprescripts></mprescripts>"
             "<mn>0</mn><mi>k</mi></mmultiscripts><mmultiscripts><mi>G</mi><mn>1</mn>"
             "</mmultiscripts><none></none></math>",
             "<math><mmultiscripts><mi>F</mi><mn>1</mn><none></none><mprescripts></mprescripts>"
             "<mn>0</mn><mi>k</mi></mmultiscripts><mrow><mi>G</mi><mn>1</mn></mrow></math>"},
        Case{"semantics_without_expression_and_stray_annotation_go",
             "<math><semantics><annotation encoding='TeX'>x</annotation></semantics>"
             "<annotation>y</annotation><mi>z</mi></math>",
             "<math><mi>z</mi></math>"},
        Case{"nested_formula_is_a_row", "<math><mi>a</mi><math><mi>b</mi></math></math>",
             "<math><mi>a</mi><mrow><mi>b</mi></mrow></math>"},
        Case{"script_dropped_empty_row_kept", "<math> <script>x</script><mrow></mrow></math>",
             "<math><mrow></mrow></math>"},
        Case{"control_characters_are_no_text",
             "<math><mi>a&#1;&#127;&#144;b</mi><mtext>c&#x9D;d&#x8F;</mtext></math>",
             "<math><mi>ab</mi><mtext>cd</mtext></math>"},
        Case{"empty_formula", "<math> </math>", ""}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(CleanMath, DeepFormulaKeepsItsTextPastTheDepthKept) {
  std::string html = "<math>";
  for (int i = 0; i < 5000; ++i) html += "<mrow>";
  html += "<mi>x</mi></math>";
  const std::string math = cleaned(html);
  EXPECT_NE(math.find("<mtext>x</mtext>"), std::string::npos);
  EXPECT_LT(math.size(), 2000u);
}

// The Markdown pass keeps a formula in its paragraph as markup nothing in Markdown reads into.
TEST(CleanMath, PassesThroughMarkdownAsMarkupInItsParagraph) {
  EXPECT_EQ(html_to_markdown("<p>Let <math><mi>a*b_c|d`</mi><mo>&lt;</mo><mi "
                             "mathcolor='#0a0'>e</mi></math> be.</p>"),
            "Let <math><mi>a&#42;b&#95;c&#124;d&#96;</mi><mo>&#60;</mo><mi "
            "mathcolor=\"&#35;0a0\">e</mi></math> be.\n");
  EXPECT_EQ(html_to_markdown("<div><math display='block'><mi>x</mi></math></div><p>after</p>"),
            "<math display=\"block\"><mi>x</mi></math>\n\nafter\n");
  EXPECT_EQ(html_to_markdown("<p>a<math><script>x</script></math>b</p>"), "ab\n");
}

}  // namespace
}  // namespace platform::html
