/*
 * Turns the JSON text of one reveal into a Reveal, member by member. ReadReveal parses the text
 * and hands the top object to eachMember, which calls back with each key; the key picks a reader,
 * and readPractical walks its nested object the same way. The first failure ends the walk, and the
 * readers add the key or index on the way out, so the error names where the bad value stood.
 */
#include "quenlo/reveal.h"

#include "json/json.h"
#include "practical/json_binding.h"

namespace velkora::quenlo {
namespace {

using practical::bind::at;
using practical::bind::sameKey;
using practical::bind::typeError;

// Leaves `out` as it was on failure; null is refused like any other value that is not a string.
Result<void> readText(const json::Json& v, std::string& out) {
  if (!v.is_string()) return Fail(typeError(v, "a text"));
  out = v.get<std::string>();
  return Ok();
}

Result<void> readFloat(const json::Json& v, double& out) {
  if (!v.is_number()) return Fail(typeError(v, "a number"));
  out = v.get<double>();
  return Ok();
}

// Null counts as an empty list, but a null inside the list is refused by readText. Clearing first
// makes a later duplicate key replace the earlier list instead of adding to it.
Result<void> readTexts(const json::Json& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(typeError(v, "a list"));
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string s;
    if (auto r = readText(v[i], s); !r) return Fail(at(r.error(), "[" + std::to_string(i) + "]"));
    out.push_back(std::move(s));
  }
  return Ok();
}

Result<void> readTextMap(const json::Json& v, std::map<std::string, std::string>& out) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(typeError(v, "an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    if (auto r = readText(it.value(), s); !r) return Fail(at(r.error(), it.key()));
    out[it.key()] = std::move(s);
  }
  return Ok();
}

// Calls `read(key, value)` for every member of an object, in order.
template <class F>
Result<void> eachMember(const json::Json& v, F&& read) {
  if (!v.is_object()) return Fail(typeError(v, "an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Stops at the first failure, so members after it are not looked at.
    if (auto r = read(it.key(), it.value()); !r) return r;
  }
  return Ok();
}

Result<void> readPractical(const json::Json& v, PracticalReveal& out) {
  return eachMember(v, [&](const std::string& key, const json::Json& value) -> Result<void> {
    Result<void> r = Ok();
    if (sameKey("practical", key)) {
      // Starts from a fresh value, so a duplicate key leaves nothing of the earlier one behind.
      out.Practical = {};
      r = practical::ReadJSON(value, out.Practical);
    } else if (sameKey("check", key)) {
      out.Check = {};
      r = practical::ReadJSON(value, out.Check);
    } else if (sameKey("self_marks", key)) {
      if (value.is_null()) {
        out.SelfMarks.reset();
      } else if (!value.is_array()) {
        r = Fail(typeError(value, "a list"));
      } else {
        std::vector<double> marks;
        // The loop ends at the first bad mark: in [1, "x", 2] the error gets "[1]" and the 2 is
        // not read.
        for (std::size_t i = 0; i < value.size() && r; ++i) {
          double d = 0;
          r = readFloat(value[i], d);
          if (!r) r = Fail(at(r.error(), "[" + std::to_string(i) + "]"));
          marks.push_back(d);
        }
        // Stored only once the whole list was read.
        if (r) out.SelfMarks = std::move(marks);
      }
    } else if (sameKey("score", key)) {
      r = readFloat(value, out.Score);
    } else if (sameKey("max", key)) {
      r = readFloat(value, out.Max);
    } else {
      return Ok();
    }
    if (!r) return Fail(at(r.error(), key));
    return Ok();
  });
}

}  // namespace

Result<Reveal> ReadReveal(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  Reveal out;
  auto read = eachMember(*doc, [&](const std::string& key, const json::Json& v) -> Result<void> {
    Result<void> r = Ok();
    if (sameKey("correct_answer", key)) {
      r = readText(v, out.CorrectAnswer);
    } else if (sameKey("explanation", key)) {
      r = readText(v, out.Explanation);
    } else if (sameKey("option_explanations", key)) {
      r = readTextMap(v, out.OptionExplanation);
    } else if (sameKey("key_points", key)) {
      r = readTexts(v, out.KeyPoints);
    } else if (sameKey("explanation_image_key", key)) {
      if (v.is_null()) {
        out.ExplanationImage.reset();
      } else {
        std::string s;
        r = readText(v, s);
        if (r) out.ExplanationImage = std::move(s);
      }
    } else if (sameKey("explanation_image_size", key)) {
      if (v.is_null()) {
        out.ExplanationSize.reset();
      } else {
        practical::ImageSize size;
        r = practical::ReadJSON(v, size);
        if (r) out.ExplanationSize = size;
      }
    } else if (sameKey("practical", key)) {
      if (v.is_null()) {
        out.Practical.reset();
      } else {
        // Filled apart and moved in whole, so a second "practical" replaces the first and its
        // missing members fall back to their defaults.
        PracticalReveal p;
        r = readPractical(v, p);
        if (r) out.Practical = std::move(p);
      }
    } else {
      return Ok();
    }
    if (!r) return Fail(at(r.error(), key));
    return Ok();
  });
  if (!read) return Fail(read.error());
  // Reached only when each known member could be read; a failure gives no partly filled Reveal.
  return out;
}

}  // namespace velkora::quenlo
