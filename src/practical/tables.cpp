/*
 * Compiles the question bank's text patterns into one shared, read-only set and supplies the
 * numeric functions that equations call by name. The first call of tables() builds the set,
 * sending each pattern through compile(), and later calls return the same object; callers then
 * hand a pattern from it to Matches(). Equation names go through equationFunction(), which returns
 * a wrapper that works in degrees for the trigonometric names and gives NaN where there is no real
 * result.
 */
#include "practical/tables.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velkora::practical {
namespace {

// RE2's own error log is off, so the line printed below is the one report of a bad pattern. The
// other options keep their defaults, so matching is case sensitive: a pattern with "draw" does not
// match "Draw".
std::unique_ptr<re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    // The patterns are fixed: one that does not compile is a broken build.
    std::fprintf(stderr, "qbank: pattern %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), re->error().c_str());
    // Stopping here means that a returned pointer always holds a usable pattern, so callers can
    // dereference it without a check.
    std::abort();
  }
  return re;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// π/180 as the float the benches and equations use.
constexpr double kRadPerDegree = 0.017453292519943295;

// The conversion to radians is inexact: sin 180° comes out near 1.2e-16, and snapTrig makes it 0.
double sinDeg(double x) {
  return snapTrig(std::sin(x * kRadPerDegree));
}
double cosDeg(double x) {
  return snapTrig(std::cos(x * kRadPerDegree));
}
double tanDeg(double x) {
  // Catches the odd multiples of 90°, where rounding would give a huge finite number. For -270:
  // 270 mod 180 is 90, less 90 is 0, so NaN. The tolerance is in degrees, so 90.0000000001 is
  // caught too.
  if (std::fabs(std::fmod(std::fabs(x), 180.0) - 90.0) < 1e-9) return kNaN;
  return snapTrig(std::tan(x * kRadPerDegree));
}
double sqrtOf(double x) {
  // A NaN input fails the comparison and comes out of std::sqrt as NaN.
  return x < 0 ? kNaN : std::sqrt(x);
}
double absOf(double x) {
  return std::fabs(x);
}
double log10Of(double x) {
  // ln x × (1 / ln 10), not log10: the equations' values are given this way
  // (log 1000 is 2.9999999999999996).
  static const double invLn10 = 1 / std::log(10.0);
  // Zero is refused along with the negatives; std::log would give minus infinity for it.
  return x <= 0 ? kNaN : std::log(x) * invLn10;
}
double lnOf(double x) {
  return x <= 0 ? kNaN : std::log(x);
}
double expOf(double x) {
  // Has no NaN guard for large input: from x = 710 the result overflows to infinity.
  return std::exp(x);
}

}  // namespace

// The initialisers follow the order of declaration in the header. The drawing array must get
// exactly as many patterns as its size: a missing one would leave a null pointer at the end.
// Several patterns open with (?:^|[^a-z]) so that a word inside a longer one does not count, as
// "draw" in "withdraw".
Tables::Tables()
    : imageKey(compile(R"(^qbank/[0-9a-f]{64}\.(png|jpg|webp)$)")),
      sqlName(compile(R"(^[A-Za-z_][A-Za-z0-9_]*$)")),
      electrolyteVolts{{"water", 1.7}, {"copper_sulphate", 0}},
      slug(compile(R"(^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$)")),
      key(compile(R"(^[A-Za-z0-9][A-Za-z0-9._:/-]{0,119}$)")),
      spaceRuns(compile(R"(\s+)")),
      partLetters(compile(R"((?:^|\s)(?:\([a-h]\)|[a-h][.)]\s))")),
      subParts(compile(R"(\((?:i|ii|iii|iv|v|vi|vii|viii|ix|x)\))")),
      pointsAtShown(compile(
          R"((?:^|[^a-z])(?:the|this|these|that|those|above|below|shown|given|provided|following)(?:[^a-z]|$))")),
      drawTable(compile(R"(^(?:re)?draw (?:a|an|the) (?:[a-z-]+ ){0,2}tables?\b)")),
      noDrawing(compile(
          R"((?:diagrams?|drawings?|sketch(?:es)?) (?:are |is )?not (?:required|needed|necessary)|no (?:diagrams?|drawings?|sketch(?:es)?) (?:is |are )?(?:required|needed|necessary))")),
      drawing{
          compile(
              R"((?:^|[^a-z])(?:re)?draw (?:a|an|the|two|three|four|its|their|and|on|in|to|neat|large|labell?ed|well|simple|clear|suitable|graphs?|diagrams?|sketch|outline|curves?|histograms?|ogive|cumulative|scatter|venn|line|lines|ray|circuit|bar|pie|map|free|vector)\b)"),
          compile(
              R"((?:^|[^a-z])sketch (?:a|an|the|two|its|and|on|in|neat|labell?ed|simple|clear|suitable|graphs?|diagrams?|curves?|energy|how|line|lines)\b)"),
          compile(
              R"((?:with|by) (?:th[ea] )?(?:aid|help|use|means) of (?:[a-z-]+ ){0,6}(?:diagrams?|sketch(?:es)?|drawings?|graphs?|curves?|charts?|sketch maps?)\b)"),
          compile(
              R"((?:^|[^a-z])with (?:an? |two |three |)(?:[a-z-]+ ){0,2}(?:appropriate|suitable|relevant|labell?ed|annotated|neat|clear|simple) (?:[a-z-]+ ){0,2}(?:diagrams?|sketch(?:es)?|drawings?|graphs?)\b)"),
          compile(
              R"((?:^|[^a-z])(?:using|use|give|make) (?:an? |two |three |)(?:[a-z-]+ ){0,2}(?:diagrams?|sketch(?:es)?|drawings?|sketch maps?)\b)"),
          compile(
              R"((?:^|[^a-z])(?:an?|large|neat|clear|simple|well[- ]?) labell?ed (?:diagrams?|drawings?|sketch(?:es)?)\b)"),
          compile(R"((?:^|[^a-z])on (?:an?|your) (?:sketch|outline) map\b)"),
          compile(
              R"((?:^|[^a-z])copy (?:and complete )?the (?:diagram|figure|graph|map|outline|sketch)\b)"),
          compile(
              R"((?:^|[^a-z])plot (?:a|an|the|these|your|its|all) (?:[a-z-]+ ){0,4}(?:graphs?|points?|values|curve|data|histogram|charts?|diagram)\b)"),
          compile(
              R"((?:^|[^a-z])(?:represent|present|show|illustrate|indicate) [^.?;:]{0,60}?(?:in|on|with|by) (?:an?|two) (?:[a-z-]+ ){0,3}(?:diagrams?|graphs?|sketch(?:es)?|charts?)\b)"),
          compile(R"((?:use of|on (?:a |the )?|using (?:a |the )?)graph (?:sheet|paper)\b)"),
          compile(R"(ruler and (?:a )?(?:pair of )?compass)"),
          compile(
              R"((?:^|[^a-z])construct (?:an? |the |two )?(?:[a-z-]+ ){0,2}(?:triangles?|quadrilateral|parallelogram|rhombus|square|rectangle|trapezium|hexagon|pentagon|polygon|circles?|perpendicular|bisector|angles?|locus|tangents?|lines?|graphs?|charts?|histogram)\b)"),
      } {}

// Defined here because destroying the unique_ptr members needs the full RE2 type, which the header
// only forward declares.
Tables::~Tables() = default;

const Tables& tables() {
  // A local static is built once even when several threads make the first call together; the
  // others wait for it.
  static const Tables t;
  return t;
}

bool Matches(const re2::RE2& pattern, std::string_view text) {
  // Searches for a match at any position, so only ^ and $ in the pattern itself tie it to the
  // whole text. The text is viewed, not copied.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

EquationFunction equationFunction(std::string_view name) {
  struct Entry {
    std::string_view name;
    EquationFunction fn;
  };
  static constexpr Entry kFunctions[] = {
      {"sin", sinDeg}, {"cos", cosDeg},  {"tan", tanDeg}, {"sqrt", sqrtOf},
      {"abs", absOf},  {"log", log10Of}, {"ln", lnOf},    {"exp", expOf},
  };
  for (const Entry& e : kFunctions) {
    if (e.name == name) return e.fn;
  }
  // The name must match exactly, case included; callers have to test for null before calling the
  // result.
  return nullptr;
}

double snapTrig(double v) {
  for (double target : {0.0, 1.0, -1.0, 0.5, -0.5}) {
    // The targets lie at least 0.5 apart, so at most one can fit. NaN fails each comparison and is
    // returned unchanged.
    if (std::fabs(v - target) < 1e-12) return target;
  }
  return v;
}

}  // namespace velkora::practical
