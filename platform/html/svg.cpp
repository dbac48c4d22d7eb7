// SVG images are XML documents that a reader may open on their own, where their scripts run and
// their links lead out of the book, and that a book's validator checks against SVG's own
// vocabulary. They are read with a namespace-aware XML parser and written again by us from that
// vocabulary alone: the drawing elements in the places SVG allows them, with the attributes each
// one takes and the values those allow, and references only to what the image itself holds.
// Scripts, animations, links, foreign objects, fonts and anything from another namespace stay
// behind.

#include "platform/html/svg.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/html/text_forms.h"
#include "platform/html/work_steps.h"
#include "platform/images/images.h"
#include "platform/unicode/unicode.h"

namespace platform::html {

namespace {

constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXlinkNamespace = "http://www.w3.org/1999/xlink";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kEmptySvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// Attribute groups of SVG 1.1, less event handlers, xml:base and the XLink attributes that only
// restate fixed values.
constexpr std::uint32_t kClip = 1u << 0;
constexpr std::uint32_t kColor = 1u << 1;
constexpr std::uint32_t kConditional = 1u << 2;
constexpr std::uint32_t kCore = 1u << 3;
constexpr std::uint32_t kCursor = 1u << 4;
constexpr std::uint32_t kExternal = 1u << 5;
constexpr std::uint32_t kFilter = 1u << 6;
constexpr std::uint32_t kFilterColor = 1u << 7;
constexpr std::uint32_t kFilterPrimitive = 1u << 8;
constexpr std::uint32_t kFilterPrimitiveWithIn = 1u << 9;
constexpr std::uint32_t kFont = 1u << 10;
constexpr std::uint32_t kGradient = 1u << 11;
constexpr std::uint32_t kGraphics = 1u << 12;
constexpr std::uint32_t kLink = 1u << 13;
constexpr std::uint32_t kMarker = 1u << 14;
constexpr std::uint32_t kMask = 1u << 15;
constexpr std::uint32_t kOpacity = 1u << 16;
constexpr std::uint32_t kPaint = 1u << 17;
constexpr std::uint32_t kPresentation = 1u << 18;
constexpr std::uint32_t kProfile = 1u << 19;
constexpr std::uint32_t kStyle = 1u << 20;
constexpr std::uint32_t kText = 1u << 21;
constexpr std::uint32_t kTextContent = 1u << 22;
constexpr std::uint32_t kViewport = 1u << 23;

struct AttributeGroup {
  std::uint32_t flag;
  std::string_view names;  // space separated, a space on each side
};

constexpr std::array kAttributeGroups = std::to_array<AttributeGroup>({
    {kClip, " clip-path clip-rule "},
    {kColor, " color color-interpolation color-rendering "},
    {kConditional, " requiredExtensions requiredFeatures systemLanguage "},
    {kCore, " focusable id lang tabindex xml:lang xml:space "},
    {kCursor, " cursor "},
    {kExternal, " externalResourcesRequired "},
    {kFilter, " filter "},
    {kFilterColor, " color-interpolation-filters "},
    {kFilterPrimitive, " height result width x y "},
    {kFilterPrimitiveWithIn, " height in result width x y "},
    {kFont,
     " font-family font-size font-size-adjust font-stretch font-style font-variant font-weight "},
    {kGradient, " stop-color stop-opacity "},
    {kGraphics,
     " display image-rendering pointer-events shape-rendering text-rendering visibility "},
    {kLink, " href xlink:href xlink:title "},
    {kMarker, " marker-end marker-mid marker-start "},
    {kMask, " mask "},
    {kOpacity, " fill-opacity opacity stroke-opacity "},
    {kPaint,
     " fill fill-rule stroke stroke-dasharray stroke-dashoffset stroke-linecap stroke-linejoin "
     "stroke-miterlimit stroke-width "},
    {kPresentation,
     " alignment-baseline baseline-shift clip clip-path clip-rule color color-interpolation "
     "color-interpolation-filters color-profile color-rendering cursor direction display "
     "dominant-baseline enable-background fill fill-opacity fill-rule filter flood-color "
     "flood-opacity font-family font-size font-size-adjust font-stretch font-style font-variant "
     "font-weight glyph-orientation-horizontal glyph-orientation-vertical image-rendering kerning "
     "letter-spacing lighting-color marker-end marker-mid marker-start mask opacity overflow "
     "pointer-events shape-rendering stop-color stop-opacity stroke stroke-dasharray "
     "stroke-dashoffset stroke-linecap stroke-linejoin stroke-miterlimit stroke-opacity "
     "stroke-width text-anchor text-decoration text-rendering unicode-bidi visibility word-spacing "
     "writing-mode "},
    {kProfile, " color-profile "},
    {kStyle, " class style "},
    {kText, " writing-mode "},
    {kTextContent,
     " alignment-baseline baseline-shift direction dominant-baseline glyph-orientation-horizontal "
     "glyph-orientation-vertical kerning letter-spacing text-anchor text-decoration unicode-bidi "
     "word-spacing "},
    {kViewport, " clip overflow "},
});

struct ElementRule {
  std::string_view name;
  std::uint32_t groups;
  std::string_view attributes;  // beyond the groups'
  std::string_view children;    // the elements it may hold (an unwrapped link's are its own)
  std::string_view required;    // attributes without which it is invalid
  bool text;                    // may hold text
  bool descriptions_first;      // desc and title only before any other child
};

// Sorted by name for the binary search.
constexpr std::array kElements = std::to_array<ElementRule>({
    {"circle",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kGraphics | kMask |
         kOpacity | kPaint | kStyle,
     " cx cy r transform ", " desc title ", " r ", false, true},
    {"clipPath",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kFont | kGraphics |
         kMask | kOpacity | kPaint | kStyle | kText | kTextContent,
     " clipPathUnits transform ",
     " circle desc ellipse line path polygon polyline rect text title use ", "  ", false, true},
    {"defs", kConditional | kCore | kExternal | kPresentation | kStyle, " transform ",
     " circle clipPath defs desc ellipse filter g image line linearGradient marker mask path "
     "pattern polygon polyline radialGradient rect style svg switch symbol text title use view ",
     "  ", false, false},
    {"desc", kCore | kStyle, "  ", "  ", "  ", true, false},
    {"ellipse",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kGraphics | kMask |
         kOpacity | kPaint | kStyle,
     " cx cy rx ry transform ", " desc title ", " rx ry ", false, true},
    {"feBlend", kCore | kFilterColor | kFilterPrimitiveWithIn, " in2 mode ", "  ", " in2 ", false,
     false},
    {"feColorMatrix", kCore | kFilterColor | kFilterPrimitiveWithIn, " type values ", "  ", "  ",
     false, false},
    {"feComponentTransfer", kCore | kFilterColor | kFilterPrimitiveWithIn, "  ",
     " feFuncA feFuncB feFuncG feFuncR ", "  ", false, false},
    {"feComposite", kCore | kFilterColor | kFilterPrimitiveWithIn, " in2 k1 k2 k3 k4 operator ",
     "  ", " in2 ", false, false},
    {"feConvolveMatrix", kCore | kFilterColor | kFilterPrimitiveWithIn,
     " bias divisor edgeMode kernelMatrix kernelUnitLength order preserveAlpha targetX targetY ",
     "  ", " kernelMatrix order ", false, false},
    {"feDiffuseLighting", kColor | kCore | kFilterColor | kFilterPrimitiveWithIn | kStyle,
     " diffuseConstant kernelUnitLength lighting-color surfaceScale ",
     " feDistantLight fePointLight feSpotLight ", "  ", false, false},
    {"feDisplacementMap", kCore | kFilterColor | kFilterPrimitiveWithIn,
     " in2 scale xChannelSelector yChannelSelector ", "  ", " in2 ", false, false},
    {"feDistantLight", kCore, " azimuth elevation ", "  ", "  ", false, false},
    {"feDropShadow", kCore | kFilterPrimitiveWithIn | kPresentation | kStyle,
     " dx dy stdDeviation ", " desc title ", "  ", false, false},
    {"feFlood", kColor | kCore | kFilterColor | kFilterPrimitiveWithIn | kStyle,
     " flood-color flood-opacity ", "  ", "  ", false, false},
    {"feFuncA", kCore, " amplitude exponent intercept offset slope tableValues type ", "  ",
     " type ", false, false},
    {"feFuncB", kCore, " amplitude exponent intercept offset slope tableValues type ", "  ",
     " type ", false, false},
    {"feFuncG", kCore, " amplitude exponent intercept offset slope tableValues type ", "  ",
     " type ", false, false},
    {"feFuncR", kCore, " amplitude exponent intercept offset slope tableValues type ", "  ",
     " type ", false, false},
    {"feGaussianBlur", kCore | kFilterColor | kFilterPrimitiveWithIn, " stdDeviation ", "  ", "  ",
     false, false},
    {"feImage", kCore | kExternal | kFilterPrimitive | kLink | kPresentation | kStyle,
     " preserveAspectRatio ", "  ", "  ", false, false},
    {"feMerge", kCore | kFilterColor | kFilterPrimitive, "  ", " feMergeNode ", "  ", false, false},
    {"feMergeNode", kCore, " in ", "  ", "  ", false, false},
    {"feMorphology", kCore | kFilterColor | kFilterPrimitiveWithIn, " operator radius ", "  ", "  ",
     false, false},
    {"feOffset", kCore | kFilterColor | kFilterPrimitiveWithIn, " dx dy ", "  ", "  ", false,
     false},
    {"fePointLight", kCore, " x y z ", "  ", "  ", false, false},
    {"feSpecularLighting", kColor | kCore | kFilterColor | kFilterPrimitiveWithIn | kStyle,
     " kernelUnitLength lighting-color specularConstant specularExponent surfaceScale ",
     " feDistantLight fePointLight feSpotLight ", "  ", false, false},
    {"feSpotLight", kCore,
     " limitingConeAngle pointsAtX pointsAtY pointsAtZ specularExponent x y z ", "  ", "  ", false,
     false},
    {"feTile", kCore | kFilterColor | kFilterPrimitiveWithIn, "  ", "  ", "  ", false, false},
    {"feTurbulence", kCore | kFilterColor | kFilterPrimitive,
     " baseFrequency numOctaves seed stitchTiles type ", "  ", "  ", false, false},
    {"filter", kCore | kExternal | kLink | kPresentation | kStyle,
     " filterRes filterUnits height primitiveUnits width x y ",
     " desc feBlend feColorMatrix feComponentTransfer feComposite feConvolveMatrix "
     "feDiffuseLighting feDisplacementMap feDropShadow feFlood feGaussianBlur feImage feMerge "
     "feMorphology feOffset feSpecularLighting feTile feTurbulence title ",
     "  ", false, true},
    {"g", kConditional | kCore | kExternal | kPresentation | kStyle, " transform ",
     " circle clipPath defs desc ellipse filter g image line linearGradient marker mask path "
     "pattern polygon polyline radialGradient rect style svg switch symbol text title use view ",
     "  ", false, false},
    {"image",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kGraphics | kLink |
         kMask | kOpacity | kProfile | kStyle | kViewport,
     " height preserveAspectRatio transform width x y ", " desc title ", " height width ", false,
     true},
    {"line",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kGraphics | kMarker |
         kMask | kOpacity | kPaint | kStyle,
     " transform x1 x2 y1 y2 ", " desc title ", "  ", false, true},
    {"linearGradient", kColor | kCore | kExternal | kGradient | kLink | kStyle,
     " gradientTransform gradientUnits spreadMethod x1 x2 y1 y2 ", " desc stop title ", "  ", false,
     true},
    {"marker", kCore | kExternal | kPresentation | kStyle,
     " markerHeight markerUnits markerWidth orient preserveAspectRatio refX refY viewBox ",
     " circle clipPath defs desc ellipse filter g image line linearGradient marker mask path "
     "pattern polygon polyline radialGradient rect style svg switch symbol text title use view ",
     "  ", false, false},
    {"mask", kConditional | kCore | kExternal | kPresentation | kStyle,
     " height maskContentUnits maskUnits width x y ",
     " circle clipPath defs desc ellipse filter g image line linearGradient marker mask path "
     "pattern polygon polyline radialGradient rect style svg switch symbol text title use view ",
     "  ", false, false},
    {"path",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kGraphics | kMarker |
         kMask | kOpacity | kPaint | kStyle,
     " d pathLength transform ", " desc title ", " d ", false, true},
    {"pattern", kConditional | kCore | kExternal | kLink | kPresentation | kStyle,
     " height patternContentUnits patternTransform patternUnits preserveAspectRatio viewBox width "
     "x y ",
     " circle clipPath defs desc ellipse filter g image line linearGradient marker mask path "
     "pattern polygon polyline radialGradient rect style svg switch symbol text title use view ",
     "  ", false, false},
    {"polygon",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kGraphics | kMarker |
         kMask | kOpacity | kPaint | kStyle,
     " points transform ", " desc title ", " points ", false, true},
    {"polyline",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kGraphics | kMarker |
         kMask | kOpacity | kPaint | kStyle,
     " points transform ", " desc title ", " points ", false, true},
    {"radialGradient", kColor | kCore | kExternal | kGradient | kLink | kStyle,
     " cx cy fx fy gradientTransform gradientUnits r spreadMethod ", " desc stop title ", "  ",
     false, true},
    {"rect",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kGraphics | kMask |
         kOpacity | kPaint | kStyle,
     " height rx ry transform width x y ", " desc title ", " height width ", false, true},
    {"stop", kColor | kCore | kGradient | kStyle, " offset ", "  ", " offset ", false, false},
    {"style", 0, " id media title type xml:space ", "  ", "  ", true, false},
    {"svg", kConditional | kCore | kExternal | kPresentation | kStyle,
     " baseProfile contentStyleType height preserveAspectRatio version viewBox width x y "
     "zoomAndPan ",
     " circle clipPath defs desc ellipse filter g image line linearGradient marker mask path "
     "pattern polygon polyline radialGradient rect style svg switch symbol text title use view ",
     "  ", false, false},
    {"switch", kConditional | kCore | kExternal | kPresentation | kStyle, " transform ",
     " circle desc ellipse g image line path polygon polyline rect svg switch text title use ",
     "  ", false, true},
    {"symbol", kCore | kExternal | kPresentation | kStyle,
     " height preserveAspectRatio viewBox width ",
     " circle clipPath defs desc ellipse filter g image line linearGradient marker mask path "
     "pattern polygon polyline radialGradient rect style svg switch symbol text title use view ",
     "  ", false, false},
    {"text",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kFont | kGraphics |
         kMask | kOpacity | kPaint | kStyle | kText | kTextContent,
     " dx dy lengthAdjust rotate textLength transform x y ", " desc textPath title tspan ", "  ",
     true, false},
    {"textPath",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kFont | kGraphics |
         kLink | kMask | kOpacity | kPaint | kStyle | kTextContent,
     " lengthAdjust method spacing startOffset textLength ", " desc title tspan ", "  ", true,
     false},
    {"title", kCore | kStyle, "  ", "  ", "  ", true, false},
    {"tspan",
     kClip | kColor | kConditional | kCore | kCursor | kExternal | kFilter | kFont | kGraphics |
         kMask | kOpacity | kPaint | kStyle | kTextContent,
     " dx dy lengthAdjust rotate textLength x y ", " desc title tspan ", "  ", true, false},
    {"use", kConditional | kCore | kExternal | kLink | kPresentation | kStyle,
     " height transform width x y ", " desc title ", "  ", false, true},
    {"view", kCore | kExternal, " preserveAspectRatio viewBox viewTarget zoomAndPan ",
     " desc title ", "  ", false, false},
});

static_assert(std::is_sorted(kElements.begin(), kElements.end(),
                             [](const ElementRule& a, const ElementRule& b) {
                               return a.name < b.name;
                             }));

struct EnumeratedValues {
  std::string_view attribute;
  std::string_view elements;  // as " a b "; empty: every element (after narrower entries)
  std::string_view values;
};

constexpr std::array kEnumerated = std::to_array<EnumeratedValues>({
    {"alignment-baseline", "",
     " after-edge alphabetic auto baseline before-edge central hanging ideographic inherit "
     "mathematical middle text-after-edge text-before-edge "},
    {"clip-rule", "", " evenodd inherit nonzero "},
    {"clipPathUnits", "", " objectBoundingBox userSpaceOnUse "},
    {"color-interpolation", "", " auto inherit linearRGB sRGB "},
    {"color-interpolation-filters", "", " auto inherit linearRGB sRGB "},
    {"color-rendering", "", " auto inherit optimizeQuality optimizeSpeed "},
    {"direction", "", " inherit ltr rtl "},
    {"display", "",
     " block compact inherit inline inline-table list-item marker none run-in table table-caption "
     "table-cell table-column table-column-group table-footer-group table-header-group table-row "
     "table-row-group "},
    {"dominant-baseline", "",
     " alphabetic auto central hanging ideographic inherit mathematical middle no-change "
     "reset-size text-after-edge text-before-edge use-script "},
    {"edgeMode", "", " duplicate none wrap "},
    {"externalResourcesRequired", "", " false true "},
    {"fill-rule", "", " evenodd inherit nonzero "},
    {"filterUnits", "", " objectBoundingBox userSpaceOnUse "},
    {"focusable", "", " false true "},
    {"font-stretch", "",
     " condensed expanded extra-condensed extra-expanded inherit narrower normal semi-condensed "
     "semi-expanded ultra-condensed ultra-expanded wider "},
    {"font-style", "", " inherit italic normal oblique "},
    {"font-variant", "", " inherit normal small-caps "},
    {"font-weight", "", " 100 200 300 400 500 600 700 800 900 bold bolder inherit lighter normal "},
    {"gradientUnits", "", " objectBoundingBox userSpaceOnUse "},
    {"image-rendering", "", " auto inherit optimizeQuality optimizeSpeed "},
    {"lengthAdjust", "", " spacing spacingAndGlyphs "},
    {"markerUnits", "", " strokeWidth userSpaceOnUse "},
    {"maskContentUnits", "", " objectBoundingBox userSpaceOnUse "},
    {"maskUnits", "", " objectBoundingBox userSpaceOnUse "},
    {"method", "", " align stretch "},
    {"mode", "",
     " color color-burn color-dodge darken difference exclusion hard-light hue lighten luminosity "
     "multiply normal overlay saturation screen soft-light "},
    {"operator", " feComposite ", " arithmetic atop in lighter out over xor "},
    {"operator", " feMorphology ", " dilate erode "},
    {"overflow", "", " auto hidden inherit scroll visible "},
    {"patternContentUnits", "", " objectBoundingBox userSpaceOnUse "},
    {"patternUnits", "", " objectBoundingBox userSpaceOnUse "},
    {"pointer-events", "",
     " all fill inherit none painted stroke visible visibleFill visiblePainted visibleStroke "},
    {"preserveAlpha", "", " false true "},
    {"primitiveUnits", "", " objectBoundingBox userSpaceOnUse "},
    {"shape-rendering", "", " auto crispEdges geometricPrecision inherit optimizeSpeed "},
    {"spacing", "", " auto exact "},
    {"spreadMethod", "", " pad reflect repeat "},
    {"stitchTiles", "", " noStitch stitch "},
    {"stroke-linecap", "", " butt inherit round square "},
    {"stroke-linejoin", "", " bevel inherit miter round "},
    {"text-anchor", "", " end inherit middle start "},
    {"text-rendering", "", " auto geometricPrecision inherit optimizeLegibility optimizeSpeed "},
    {"type", " feColorMatrix ", " hueRotate luminanceToAlpha matrix saturate "},
    {"type", " feFuncA feFuncB feFuncG feFuncR ", " discrete gamma identity linear table "},
    {"type", " feTurbulence ", " fractalNoise turbulence "},
    {"unicode-bidi", "", " bidi-override embed inherit normal "},
    {"version", "", " 1.0 1.1 1.2 "},
    {"visibility", "", " collapse hidden inherit visible "},
    {"writing-mode", "", " inherit lr lr-tb rl rl-tb tb tb-rl "},
    {"xChannelSelector", "", " A B G R "},
    {"xml:space", " style ", " preserve "},
    {"xml:space", "", " default preserve "},
    {"yChannelSelector", "", " A B G R "},
    {"zoomAndPan", "", " disable magnify "},
});

std::string_view text_of(const xmlChar* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

std::string_view namespace_of(const xmlNode* node) {
  return node->ns == nullptr ? std::string_view() : text_of(node->ns->href);
}

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct CharDeleter {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// The attribute's value with character and predefined references resolved.
std::string value_of(const xmlAttr* attr) {
  std::unique_ptr<xmlChar, CharDeleter> value(xmlNodeListGetString(attr->doc, attr->children, 1));
  return std::string(text_of(value.get()));
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_xml_space); }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

// Whether a list written " a b c " holds `word`.
bool listed(std::string_view list, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = list.find(word); at != std::string_view::npos;
       at = list.find(word, at + 1)) {
    if (at > 0 && list[at - 1] == ' ' && at + word.size() < list.size() &&
        list[at + word.size()] == ' ') {
      return true;
    }
  }
  return false;
}

const ElementRule* element_rule(std::string_view name) {
  auto it = std::lower_bound(kElements.begin(), kElements.end(), name,
                             [](const ElementRule& r, std::string_view n) { return r.name < n; });
  return it != kElements.end() && it->name == name ? &*it : nullptr;
}

// Each element's attributes, its own and its groups', as one set made once from the tables.
bool takes_attribute(const ElementRule& rule, std::string_view name) {
  using Names = std::unordered_set<std::string_view>;
  static const std::vector<Names> kTaken = [] {
    auto add = [](Names& names, std::string_view list) {
      while (!list.empty()) {
        const std::size_t start = list.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        const std::size_t end = list.find(' ', start);
        names.insert(list.substr(start, end - start));
        list = end == std::string_view::npos ? std::string_view() : list.substr(end);
      }
    };
    std::vector<Names> taken(kElements.size());
    for (std::size_t i = 0; i < kElements.size(); ++i) {
      add(taken[i], kElements[i].attributes);
      for (const AttributeGroup& g : kAttributeGroups) {
        if ((kElements[i].groups & g.flag) != 0) add(taken[i], g.names);
      }
    }
    return taken;
  }();
  return kTaken[static_cast<std::size_t>(&rule - kElements.data())].contains(name);
}

std::optional<std::string_view> enumerated_values(std::string_view element,
                                                  std::string_view attribute) {
  for (const EnumeratedValues& e : kEnumerated) {
    if (e.attribute != attribute) continue;
    if (e.elements.empty() || listed(e.elements, element)) {
      return e.values;
    }
  }
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An XML name without a colon, kept to ASCII: what an id must be and what a reference names.
bool is_plain_name(std::string_view text) {
  if (text.empty() || !(is_ascii_letter(text[0]) || text[0] == '_')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-' || c == '.';
  });
}

// A language tag as XML Schema's language type takes it, or nothing at all.
bool is_language(std::string_view text) {
  if (text.empty()) return true;
  std::size_t part = 0;
  bool first = true;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      if (part == 0 || part > 8) return false;
      part = 0;
      first = false;
      continue;
    }
    if (!(is_ascii_letter(text[i]) || (!first && is_ascii_digit(text[i])))) return false;
    ++part;
  }
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using Ids = std::set<std::string, std::less<>>;

// A reference to an element of this image that is written.
bool names_written_element(std::string_view value, const Ids& ids) {
  value = trimmed(value);
  return value.size() > 1 && value[0] == '#' && ids.contains(value.substr(1));
}

// A picture carried inside the image, in Base64, in a format every reader shows. Not another
// SVG: markup inside would be left as it came.
bool is_embedded_picture(std::string_view value) {
  value = trimmed(value);
  std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string header = lowered(value.substr(0, comma));
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64 = ";base64";
  if (!header.starts_with(kScheme) || !header.ends_with(kBase64) ||
      header.size() < kScheme.size() + kBase64.size()) {
    return false;
  }
  const std::string_view type = std::string_view(header).substr(
      kScheme.size(), header.size() - kScheme.size() - kBase64.size());
  const auto format = platform::images::format_of_media_type(type);
  if (!format) return false;
  const platform::images::FormatInfo& picture = platform::images::info(*format);
  if (picture.media_type != type || !picture.core || picture.signature == nullptr) return false;
  return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(comma) + 1, value.end(),
                     [](char c) {
                       return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '/' ||
                              c == '=' || is_xml_space(c);
                     });
}

// Style text and paint values may point elsewhere through url(); only references to elements of
// this image are kept. Escapes, imports and addresses with a scheme could reach outside without
// a url() the scan would see, so text holding any of them is not kept either.
bool css_stays_inside(std::string_view text, const Ids& ids) {
  const std::string lower = lowered(text);
  if (lower.find('\\') != std::string::npos || lower.find("@import") != std::string::npos ||
      lower.find("://") != std::string::npos) {
    return false;
  }
  for (std::size_t at = lower.find("url("); at != std::string::npos;
       at = lower.find("url(", at + 4)) {
    std::size_t i = at + 4;
    while (i < text.size() && is_xml_space(text[i])) ++i;
    char quote = 0;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) quote = text[i++];
    if (i >= text.size() || text[i] != '#') return false;
    const std::size_t start = ++i;
    while (i < text.size() && text[i] != ')' && text[i] != quote && !is_xml_space(text[i])) ++i;
    if (!ids.contains(text.substr(start, i - start))) return false;
    if (quote != 0) {
      if (i >= text.size() || text[i] != quote) return false;
      ++i;
    }
    while (i < text.size() && is_xml_space(text[i])) ++i;
    if (i >= text.size() || text[i] != ')') return false;
  }
  return true;
}

struct OutAttribute {
  std::string name;  // as written: "xlink:href", "xml:space", "fill"
  std::string value;
};

// The image as it will be written: elements that fit where they stand, with the attributes that
// fit them, and text where text may be. References are checked once every id is known.
struct OutNode {
  const ElementRule* rule = nullptr;  // nullptr: a text node
  std::string text;
  std::vector<OutAttribute> attributes;
  std::vector<std::size_t> children;
  bool wrote_other = false;  // a child other than desc or title
  int last_function = -1;    // of feFuncR, G, B, A: the last one kept
  bool has_light = false;
};

bool is_reference(std::string_view name) { return name == "href" || name == "xlink:href"; }
// The properties whose value may be a url() that a reader follows. Elsewhere "url(" is only
// text (in a list of points, say), and none of these is an attribute an element needs.
bool takes_url(std::string_view name) {
  return listed(
      " fill stroke clip-path mask filter marker-start marker-mid marker-end cursor "
      "color-profile ",
      name);
}
bool is_light(std::string_view name) {
  return name == "feDistantLight" || name == "fePointLight" || name == "feSpotLight";
}
bool is_lighting(std::string_view name) {
  return name == "feDiffuseLighting" || name == "feSpecularLighting";
}

class Builder {
 public:
  std::vector<OutNode> build(const xmlNode* root) {
    nodes_.push_back(OutNode{
        element_rule("svg"), {}, attributes_of(root, *element_rule("svg")), {}, false, -1, false});
    struct Frame {
      const xmlNode* next;
      std::size_t target;
    };
    std::vector<Frame> stack{{root->children, 0}};
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const xmlNode* child = frame.next;
      if (child == nullptr) {
        stack.pop_back();
        continue;
      }
      frame.next = child->next;
      count_steps(1);
      const std::size_t target = frame.target;
      if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
        std::string_view text = text_of(child->content);
        if (!text.empty() && (nodes_[target].rule->text || is_blank(text))) {
          add_child(target, OutNode{nullptr, std::string(text), {}, {}, false, -1, false});
        }
        continue;
      }
      if (child->type != XML_ELEMENT_NODE || namespace_of(child) != kSvgNamespace) continue;
      const std::string_view name = text_of(child->name);
      if (name == "a") {
        // A link cannot be followed from an image; what it draws stays where it stood.
        stack.push_back({child->children, target});
        continue;
      }
      const ElementRule* rule = element_rule(name);
      if (rule == nullptr || !fits(*rule, nodes_[target])) continue;
      std::vector<OutAttribute> attributes = attributes_of(child, *rule);
      if (!has_required(*rule, attributes)) continue;
      note_placed(*rule, nodes_[target]);
      const std::size_t index =
          add_child(target, OutNode{rule, {}, std::move(attributes), {}, false, -1, false});
      stack.push_back({child->children, index});
    }
    return std::move(nodes_);
  }

 private:
  std::size_t add_child(std::size_t parent, OutNode node) {
    nodes_.push_back(std::move(node));
    nodes_[parent].children.push_back(nodes_.size() - 1);
    return nodes_.size() - 1;
  }

  static bool fits(const ElementRule& rule, const OutNode& parent) {
    if (!listed(parent.rule->children, rule.name)) return false;
    const bool description = rule.name == "desc" || rule.name == "title";
    if (description && parent.rule->descriptions_first && parent.wrote_other) return false;
    if (rule.name.starts_with("feFunc")) {
      // Each channel's function at most once, in the order R, G, B, A.
      const int channel = static_cast<int>(std::string_view("RGBA").find(rule.name.back()));
      if (channel <= parent.last_function) return false;
    }
    if (is_light(rule.name) && parent.has_light) return false;
    return true;
  }

  static void note_placed(const ElementRule& rule, OutNode& parent) {
    if (rule.name != "desc" && rule.name != "title") parent.wrote_other = true;
    if (rule.name.starts_with("feFunc")) {
      parent.last_function = static_cast<int>(std::string_view("RGBA").find(rule.name.back()));
    }
    if (is_light(rule.name)) parent.has_light = true;
  }

  static bool has_required(const ElementRule& rule, const std::vector<OutAttribute>& attributes) {
    std::string_view required = rule.required;
    while (!required.empty()) {
      required = trimmed(required);
      const std::size_t end = required.find(' ');
      const std::string_view name = required.substr(0, end);
      if (!name.empty() && std::none_of(attributes.begin(), attributes.end(),
                                        [&](const OutAttribute& a) { return a.name == name; })) {
        return false;
      }
      required = end == std::string_view::npos ? std::string_view() : required.substr(end);
    }
    return true;
  }

  std::vector<OutAttribute> attributes_of(const xmlNode* node, const ElementRule& rule) {
    std::vector<OutAttribute> kept;
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
      const std::string_view local = text_of(a->name);
      const std::string_view ns = a->ns == nullptr ? std::string_view() : text_of(a->ns->href);
      std::string name;
      if (ns == kXlinkNamespace) {
        name = "xlink:" + std::string(local);
      } else if (ns == kXmlNamespace) {
        name = "xml:" + std::string(local);
      } else if (ns.empty()) {
        name = std::string(local);
      } else {
        continue;
      }
      if (!takes_attribute(rule, name)) continue;
      std::string value = value_of(a);
      // No drawing attribute's value is a scripted address: a reader that took one for a link
      // would run it. Left out here, before the element's required attributes are counted.
      if (is_scripted_url(value)) continue;
      if (auto values = enumerated_values(rule.name, name)) {
        value = std::string(trimmed(value));
        if (!listed(*values, value)) continue;
      } else if (name == "id") {
        value = std::string(trimmed(value));
        if (!is_plain_name(value) || !ids_.insert(value).second) continue;
      } else if (name == "lang" || name == "xml:lang") {
        value = std::string(trimmed(value));
        if (!is_language(value)) continue;
      }
      kept.push_back({std::move(name), std::move(value)});
    }
    return kept;
  }

  std::vector<OutNode> nodes_;
  Ids ids_;
};

class Writer {
 public:
  explicit Writer(const std::vector<OutNode>& nodes) : nodes_(nodes) {}

  std::string write() {
    settle();
    struct Frame {
      std::size_t node;
      std::size_t next = 0;
      bool written;  // false: unwrapped, its children stand in its place
    };
    std::vector<Frame> stack;
    open(0);
    stack.push_back({0, 0, true});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const OutNode& node = nodes_[frame.node];
      count_steps(1);
      if (frame.next == node.children.size()) {
        if (frame.written) close(node);
        stack.pop_back();
        continue;
      }
      const std::size_t index = node.children[frame.next++];
      const OutNode& child = nodes_[index];
      if (child.rule == nullptr) {
        append_escaped(out_, child.text, {});
        continue;
      }
      if (dropped_[index]) continue;
      if (unwrapped_[index]) {
        stack.push_back({index, 0, false});
        continue;
      }
      open(index);
      stack.push_back({index, 0, true});
    }
    if (wrote_xlink_) {
      out_.insert(root_declarations_, " xmlns:xlink=\"" + std::string(kXlinkNamespace) + "\"");
    }
    return std::move(out_);
  }

 private:
  // What is left out or unwrapped, decided before anything is written, so that an element whose
  // children all go is written empty.
  void settle() {
    dropped_.assign(nodes_.size(), false);
    unwrapped_.assign(nodes_.size(), false);
    // Lighting without a light source is invalid; the filter goes on without it.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].rule != nullptr && is_lighting(nodes_[i].rule->name) && !nodes_[i].has_light) {
        dropped_[i] = true;
      }
    }
    collect_ids();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const OutNode& node = nodes_[i];
      if (node.rule == nullptr) continue;
      if (node.rule->name == "style" && !css_stays_inside(text_within(node), ids_)) {
        dropped_[i] = true;
      }
      // Text on a path that is not there is still text.
      if (node.rule->name == "textPath" && !has_written_reference(node)) unwrapped_[i] = true;
    }
  }

  // The ids of the elements that will be written, which are all a reference may name.
  // Whether a style sheet or a text path is written depends on the references it makes in turn,
  // so neither may be a reference's target: nothing useful points at them anyway.
  void collect_ids() {
    std::vector<std::size_t> pending{0};
    while (!pending.empty()) {
      const OutNode& node = nodes_[pending.back()];
      pending.pop_back();
      const bool target = node.rule->name != "style" && node.rule->name != "textPath";
      for (const OutAttribute& a : node.attributes) {
        if (target && a.name == "id") ids_.insert(a.value);
      }
      for (std::size_t child : node.children) {
        if (nodes_[child].rule != nullptr && !dropped_[child]) pending.push_back(child);
      }
    }
  }

  std::string text_within(const OutNode& node) const {
    std::string text;
    for (std::size_t child : node.children) {
      if (nodes_[child].rule == nullptr) text += nodes_[child].text;
    }
    return text;
  }

  bool keeps(const OutNode& node, const OutAttribute& a) const {
    if (is_reference(a.name)) {
      if (node.rule->name == "image") return is_embedded_picture(a.value);
      if (node.rule->name == "feImage") {
        return is_embedded_picture(a.value) || names_written_element(a.value, ids_);
      }
      return names_written_element(a.value, ids_);
    }
    if (a.name == "style" || takes_url(a.name)) return css_stays_inside(a.value, ids_);
    return true;
  }

  bool has_written_reference(const OutNode& node) const {
    return std::any_of(node.attributes.begin(), node.attributes.end(), [&](const OutAttribute& a) {
      return is_reference(a.name) && keeps(node, a);
    });
  }

  void open(std::size_t index) {
    const OutNode& node = nodes_[index];
    out_ += '<';
    out_ += node.rule->name;
    if (index == 0) {
      out_ += " xmlns=\"";
      out_ += kSvgNamespace;
      out_ += '"';
      root_declarations_ = out_.size();
    }
    for (const OutAttribute& a : node.attributes) {
      if (!keeps(node, a)) continue;
      if (a.name.starts_with("xlink:")) wrote_xlink_ = true;
      out_ += ' ';
      out_ += a.name;
      out_ += "=\"";
      append_escaped(out_, a.value, {.attribute = true, .whitespace_references = true});
      out_ += '"';
    }
    out_ += has_written_children(node) ? ">" : "/>";
  }

  // Whether a child puts anything out: text does, a dropped element does not, an unwrapped one
  // (a text path, which holds no text path) when its own children do.
  bool shows(std::size_t child) const {
    if (nodes_[child].rule == nullptr) return true;
    if (dropped_[child]) return false;
    if (!unwrapped_[child]) return true;
    const auto& inner = nodes_[child].children;
    return std::any_of(inner.begin(), inner.end(), [&](std::size_t i) {
      return nodes_[i].rule == nullptr || (!dropped_[i] && !unwrapped_[i]);
    });
  }

  bool has_written_children(const OutNode& node) const {
    return std::any_of(node.children.begin(), node.children.end(),
                       [&](std::size_t child) { return shows(child); });
  }

  void close(const OutNode& node) {
    if (!has_written_children(node)) return;
    out_ += "</";
    out_ += node.rule->name;
    out_ += '>';
  }

  const std::vector<OutNode>& nodes_;
  std::vector<bool> dropped_;
  std::vector<bool> unwrapped_;
  Ids ids_;
  std::string out_;
  std::size_t root_declarations_ = 0;
  bool wrote_xlink_ = false;
};

}  // namespace

std::string sanitize_svg(std::string_view xml) {
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::string(kEmptySvg);
  }
  // No network, no external DTD, no entity substitution: an image must not pull in files.
  std::unique_ptr<xmlDoc, DocDeleter> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return std::string(kEmptySvg);
  // Declared entities could hide a scheme from the check or expand without bound.
  if (doc->intSubset != nullptr &&
      (doc->intSubset->entities != nullptr || doc->intSubset->pentities != nullptr)) {
    return std::string(kEmptySvg);
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || namespace_of(root) != kSvgNamespace ||
      std::string_view(text_of(root->name)) != "svg") {
    return std::string(kEmptySvg);
  }
  const std::vector<OutNode> nodes = Builder().build(root);
  std::string out = Writer(nodes).write();
  if (!platform::unicode::is_valid_utf8(out)) return std::string(kEmptySvg);
  return out;
}

}  // namespace platform::html
