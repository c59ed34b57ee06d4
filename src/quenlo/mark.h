// The marking of objective answers: multiple choice, true or false, and fill
// in the blank, where numbers compare by value and a learner may give an
// accepted value cut or rounded to the decimals they wrote.
#pragma once

#include <string>
#include <string_view>

namespace velkora::quenlo {

// A question as the marking sees it.
struct Question {
  std::string Type;  // "mcq", "true_false" or "fill_blank"
  std::string CorrectAnswer;
};

// Whether the answer is right. A type other than the three is never right.
bool Mark(std::string_view answer, const Question& q);

// The normal form of a fill-in-the-blank text: words joined by one space,
// lower case, punctuation gone from the end and from the start (short of a
// number's own sign or point), and the first minus sign as a hyphen.
std::string blank(std::string_view text);
// Whether a number begins at the start of the text.
bool startsNumber(std::string_view text);

struct Number {
  bool plain = false;  // not a fraction
  bool is = false;
  double value = 0;
};
// A number of a text in normal form: a plain decimal (commas passed over) or
// a fraction of two. One too large for a double is no number.
Number number(std::string_view text);
// |a - b| <= 1e-9 * max(1, |b|).
bool near(double a, double b);

struct Same {
  bool equal = false;
  bool numbers = false;  // both texts are numbers
};
Same sameNumber(std::string_view learner, std::string_view accepted);

}  // namespace velkora::quenlo
