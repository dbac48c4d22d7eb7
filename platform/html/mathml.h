#pragma once
// Formulas a page writes in MathML, kept as MathML a book can carry: presentation markup only,
// each element where MathML allows it with the children it takes, and only the attributes and
// values that element takes. Nothing that runs or fetches anything (scripts, handlers, links,
// glyph pictures, embedded markup) survives.

#include <string>
#include <string_view>

#include "platform/html/dom.h"

namespace platform::html {

// A <math> element rebuilt as described above; nullptr when nothing readable is left. Elements
// MathML does not have give their content to their parent; an element given the wrong number of
// children becomes a row of them; text outside a token becomes a text token.
NodePtr clean_math(const Node& math);

// A formula made by clean_math() as one line of markup that a Markdown renderer passes through
// unchanged: every ASCII mark in its text and values is a character reference, so nothing in it
// reads as Markdown (emphasis, code, table cells).
std::string math_markup(const Node& math);

// Whether `tag` names an element of the formula vocabulary clean_math() keeps.
bool is_math_element(std::string_view tag);

}  // namespace platform::html
