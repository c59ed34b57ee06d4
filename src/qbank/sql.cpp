#include "qbank/sql.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "practical/numbers.h"
#include "practical/tables.h"
#include "qbank/compact_json.h"
#include "qbank/practical_validate_seams.h"

namespace velkora::qbank {

using namespace practical;

namespace {

constexpr std::size_t kNameChars = 40;
constexpr std::size_t kTables = 6;
constexpr std::size_t kColumns = 12;
constexpr std::size_t kTableRows = 100;
constexpr std::size_t kTextChars = 200;
constexpr std::size_t kColumnNameChars = 100;
constexpr std::size_t kDatasetBytes = 20000;
constexpr std::size_t kQueryChars = 2000;
constexpr double kExact = 9007199254740992.0;  // 2^53: every whole number up to it is exact
constexpr std::size_t kMostAssignments = 5000;

// A key as the learner's database compares it: numbers by value (so −0 is
// 0 and 1.0 is 1), texts byte for byte.
bool sameKey(const Any& a, const Any& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Any::Kind::Number) return a.number == b.number;
  return a.text == b.text;
}

std::string printedKey(const Any& a) {
  return a.kind == Any::Kind::Number ? FormatFloat(a.number + 0.0) : a.text;
}

Result<void> validateTable(const DataTable& t, std::size_t number,
                           std::span<const DataTable> earlier) {
  const std::string nameLabel = Sprintf("dataset table %d", number);
  if (auto r = checkSQLName(nameLabel, t.Name); !r) return r;
  for (const DataTable& e : earlier) {
    if (utf8::EqualFold(e.Name, t.Name)) {
      return Fail(Errorf("%s: another table is called %s", nameLabel, t.Name));
    }
  }
  const std::string label = "table " + t.Name;
  if (t.Columns.empty() || t.Columns.size() > kColumns) {
    return Fail(Errorf("%s has 1 to %d columns", label, kColumns));
  }
  std::size_t keys = 0;
  std::optional<std::size_t> key;
  for (std::size_t c = 0; c < t.Columns.size(); ++c) {
    const DataColumn& col = t.Columns[c];
    if (auto r = checkSQLName(Sprintf("%s, column %d", label, c + 1), col.Name); !r) return r;
    for (std::size_t e = 0; e < c; ++e) {
      if (utf8::EqualFold(t.Columns[e].Name, col.Name)) {
        return Fail(Errorf("%s has two columns called %s", label, col.Name));
      }
    }
    if (col.Type != "integer" && col.Type != "real" && col.Type != "text") {
      return Fail(Errorf("%s, column %s: type is integer, real or text", label, col.Name));
    }
    if (col.Key) {
      ++keys;
      key = c;
    }
  }
  if (keys > 1) return Fail(Errorf("%s has %d key columns; at most one", label, keys));
  if (t.Rows.size() > kTableRows) {
    return Fail(Errorf("%s has %d rows; at most %d", label, t.Rows.size(), kTableRows));
  }
  for (std::size_t r = 0; r < t.Rows.size(); ++r) {
    const List<Any>& row = t.Rows[r];
    if (row.size() != t.Columns.size()) {
      return Fail(Errorf("%s, row %d has %d values; the table has %d columns", label, r + 1,
                         row.size(), t.Columns.size()));
    }
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string valueLabel =
          Sprintf("%s, row %d, column %s", label, r + 1, t.Columns[c].Name);
      if (auto ok = checkDataValue(valueLabel, t.Columns[c].Type, row[c]); !ok) return ok;
      if (key != c) continue;
      if (row[c].IsNull()) return Fail(Errorf("%s is the key, so it is never null", valueLabel));
      for (std::size_t e = 0; e < r; ++e) {
        if (sameKey(t.Rows[e][c], row[c])) {
          return Fail(Errorf("%s repeats the key %s", valueLabel, printedKey(row[c])));
        }
      }
    }
  }
  return Ok();
}

// sameSQLValue, inline: the comparisons of a row set are its cost.
inline bool sameValue(const Any& expected, const Any& got, double tolerance) {
  if (got.kind != expected.kind) return false;
  switch (expected.kind) {
    case Any::Kind::Null:
      return true;
    case Any::Kind::Number:
      return withinNumber(got.number, expected.number, tolerance);
    case Any::Kind::Text:
      return got.text == expected.text;
    default:
      return false;
  }
}

// A small set of bits, one per learner row.
struct Bits {
  std::size_t words = 0;
  static std::size_t wordsFor(std::size_t n) { return (n + 63) / 64; }
};

bool test(const std::uint64_t* bits, std::size_t i) {
  return (bits[i / 64] >> (i % 64)) & 1U;
}
void set(std::uint64_t* bits, std::size_t i) {
  bits[i / 64] |= std::uint64_t{1} << (i % 64);
}

// A one-to-one matching of `left` items to learner rows by augmenting paths:
// each item in order, with a fresh set of visited rows, tries the rows in
// ascending order; a row not yet visited and equal is marked visited and taken
// when it is free or its holder can be matched again. `adj(i)` gives item i's
// equal rows as `words` words of bits. False as soon as one item finds none.
template <class Adj>
class Matching {
 public:
  Matching(std::size_t rows, std::size_t words, Adj adj)
      : words_(words), adj_(adj), holder_(rows, kFree), visited_(words) {}

  bool all(std::size_t left) {
    for (std::size_t i = 0; i < left; ++i) {
      std::fill(visited_.begin(), visited_.end(), 0);
      if (!augment(i)) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kFree = static_cast<std::size_t>(-1);

  bool augment(std::size_t i) {
    const std::uint64_t* a = adj_(i);
    for (std::size_t w = 0; w < words_; ++w) {
      std::uint64_t bits = a[w] & ~visited_[w];
      while (bits != 0) {
        const std::size_t r = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        if (test(visited_.data(), r)) continue;
        set(visited_.data(), r);
        if (holder_[r] == kFree || augment(holder_[r])) {
          holder_[r] = i;
          return true;
        }
        bits &= ~visited_[w];
      }
    }
    return false;
  }

  std::size_t words_;
  Adj adj_;
  std::vector<std::size_t> holder_;
  std::vector<std::uint64_t> visited_;
};

template <class Adj>
bool matchAll(std::size_t left, std::size_t rows, std::size_t words, Adj adj) {
  return Matching<Adj>(rows, words, adj).all(left);
}

// Row i's agreement with the learner's rows, one word set per expected row,
// for one column assignment: the AND over the columns of the column pairs' bits.
bool rowsAgree(std::span<const std::uint64_t> rowBits, std::size_t rows, std::size_t words,
               std::string_view order) {
  if (order == "ordered") {
    for (std::size_t i = 0; i < rows; ++i) {
      if (!test(rowBits.data() + i * words, i)) return false;
    }
    return true;
  }
  return matchAll(rows, rows, words, [&](std::size_t i) { return rowBits.data() + i * words; });
}

// How many values of each kind a column holds. A one-to-one matching of two
// columns' values pairs nulls with nulls, numbers with numbers and texts with
// texts and never pairs a value of another kind, so two columns whose counts
// differ, or an expected column with another kind, can never be matched.
struct Kinds {
  std::size_t nulls = 0, numbers = 0, texts = 0, others = 0;
  void add(Any::Kind kind) {
    switch (kind) {
      case Any::Kind::Null:
        ++nulls;
        break;
      case Any::Kind::Number:
        ++numbers;
        break;
      case Any::Kind::Text:
        ++texts;
        break;
      default:
        ++others;
    }
  }
  bool operator==(const Kinds&) const = default;
};

std::size_t textHash(const std::string& text) {
  return std::hash<std::string_view>{}(text);
}

// The learner's columns laid out so that an expected value finds its equals
// without being compared with every row: nulls as a set of rows, texts by
// their hash, numbers in ascending order. NaN, which the checks of a row set
// refuse but a comparison may still meet, is within no tolerance of anything
// and is left out.
class LearnerColumns {
 public:
  LearnerColumns(const SQLRows& g, std::size_t words)
      : g_(g), words_(words), columns_(g.Columns.size()), nulls_(columns_.size() * words) {
    const std::size_t rows = g.Rows.size();
    texts_.reserve(rows * columns_.size());
    numbers_.reserve(rows * columns_.size());
    for (std::size_t j = 0; j < columns_.size(); ++j) {
      Column& c = columns_[j];
      c.texts = texts_.size();
      c.numbers = numbers_.size();
      for (std::size_t r = 0; r < rows; ++r) {
        const Any& v = g.Rows[r][j];
        c.kinds.add(v.kind);
        if (v.kind == Any::Kind::Null) set(nulls_.data() + j * words, r);
        if (v.kind == Any::Kind::Text) texts_.push_back({textHash(v.text), r});
        if (v.kind == Any::Kind::Number && !std::isnan(v.number)) numbers_.push_back({v.number, r});
      }
      std::sort(texts_.begin() + static_cast<std::ptrdiff_t>(c.texts), texts_.end());
      std::sort(numbers_.begin() + static_cast<std::ptrdiff_t>(c.numbers), numbers_.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      c.textsEnd = texts_.size();
      c.numbersEnd = numbers_.size();
    }
  }

  const Kinds& kinds(std::size_t j) const { return columns_[j].kinds; }

  // Sets in `bits` the learner rows whose value in column j equals `v`
  // (`hash` its text's hash when it is a text); whether there is one.
  bool equals(std::size_t j, const Any& v, std::size_t hash, double tolerance,
              std::uint64_t* bits) const {
    const Column& c = columns_[j];
    switch (v.kind) {
      case Any::Kind::Null: {
        const std::uint64_t* nulls = nulls_.data() + j * words_;
        std::copy(nulls, nulls + words_, bits);
        return c.kinds.nulls != 0;
      }
      case Any::Kind::Text:
        return equalTexts(c, j, v.text, hash, bits);
      case Any::Kind::Number:
        return equalNumbers(c, v.number, tolerance, bits);
      default:
        return false;
    }
  }

 private:
  struct Column {
    Kinds kinds;
    std::size_t texts = 0, textsEnd = 0, numbers = 0, numbersEnd = 0;
  };

  bool equalTexts(const Column& c, std::size_t j, const std::string& text, std::size_t hash,
                  std::uint64_t* bits) const {
    const auto first = texts_.begin() + static_cast<std::ptrdiff_t>(c.texts);
    const auto last = texts_.begin() + static_cast<std::ptrdiff_t>(c.textsEnd);
    bool any = false;
    for (auto t = std::lower_bound(first, last, std::pair{hash, std::size_t{0}});
         t != last && t->first == hash; ++t) {
      if (g_.Rows[t->second][j].text != text) continue;
      set(bits, t->second);
      any = true;
    }
    return any;
  }

  // The numbers within the tolerance of a finite `x` are one run of the
  // sorted ones around it: |a - x| as computed never falls as a moves away
  // from x on either side, since a rounded difference never falls as a grows
  // (infinities included). So each side is walked from x until the first
  // number too far. An infinite x is compared with every number.
  bool equalNumbers(const Column& c, double x, double tolerance, std::uint64_t* bits) const {
    bool any = false;
    auto take = [&](std::size_t r) {
      set(bits, r);
      any = true;
    };
    const auto first = numbers_.begin() + static_cast<std::ptrdiff_t>(c.numbers);
    const auto last = numbers_.begin() + static_cast<std::ptrdiff_t>(c.numbersEnd);
    if (!finite(x)) {
      for (auto a = first; a != last; ++a) {
        if (withinNumber(a->first, x, tolerance)) take(a->second);
      }
      return any;
    }
    const auto at =
        std::lower_bound(first, last, x, [](const auto& a, double b) { return a.first < b; });
    for (auto a = at; a != last && withinNumber(a->first, x, tolerance); ++a) take(a->second);
    for (auto a = at; a != first && withinNumber((a - 1)->first, x, tolerance); --a) {
      take((a - 1)->second);
    }
    return any;
  }

  const SQLRows& g_;
  std::size_t words_;
  std::vector<Column> columns_;
  std::vector<std::uint64_t> nulls_;                        // words per column
  std::vector<std::pair<std::size_t, std::size_t>> texts_;  // (hash, row), by hash per column
  std::vector<std::pair<double, std::size_t>> numbers_;     // (value, row), ascending per column
};

// The precomputed equalities of one comparison: for expected column k,
// learner column j and expected row i, the learner rows whose value in j
// equals row i's value in k.
class Equalities {
 public:
  Equalities(const SQLRows& e, const SQLRows& g, double tolerance, bool allPairs)
      : n_(e.Columns.size()),
        rows_(e.Rows.size()),
        words_(Bits::wordsFor(g.Rows.size())),
        bits_(n_ * n_ * rows_ * words_),
        dead_(n_ * n_, false) {
    const LearnerColumns learner(g, words_);
    std::vector<std::size_t> hashes(rows_);
    for (std::size_t k = 0; k < n_; ++k) {
      Kinds kinds;
      for (std::size_t i = 0; i < rows_; ++i) {
        const Any& v = e.Rows[i][k];
        kinds.add(v.kind);
        if (v.kind == Any::Kind::Text) hashes[i] = textHash(v.text);
      }
      for (std::size_t j = 0; j < n_; ++j) {
        if (!allPairs && j != k) continue;
        // A pair that cannot be a candidate is never read: its bits are left unfinished.
        if (allPairs && (kinds.others != 0 || kinds != learner.kinds(j))) {
          dead_[k * n_ + j] = true;
          continue;
        }
        for (std::size_t i = 0; i < rows_; ++i) {
          const bool any = learner.equals(j, e.Rows[i][k], hashes[i], tolerance, at(k, j, i));
          // An expected value equal to none of the column's values rules the
          // pair out as well.
          if (!any && allPairs) {
            dead_[k * n_ + j] = true;
            break;
          }
        }
      }
    }
  }

  std::uint64_t* at(std::size_t k, std::size_t j, std::size_t i) {
    return bits_.data() + ((k * n_ + j) * rows_ + i) * words_;
  }
  std::size_t words() const { return words_; }
  std::size_t rows() const { return rows_; }

  // Whether the learner's column j holds expected column k's values, one to one.
  bool candidate(std::size_t k, std::size_t j) {
    if (dead_[k * n_ + j]) return false;
    return matchAll(rows_, rows_, words_, [&](std::size_t i) { return at(k, j, i); });
  }

  bool agree(std::span<const std::size_t> assignment, std::string_view order) {
    rowBits_.assign(rows_ * words_, ~std::uint64_t{0});
    for (std::size_t k = 0; k < assignment.size(); ++k) {
      for (std::size_t i = 0; i < rows_; ++i) {
        const std::uint64_t* b = at(k, assignment[k], i);
        for (std::size_t w = 0; w < words_; ++w) rowBits_[i * words_ + w] &= b[w];
      }
    }
    // No columns: every row agrees with every row.
    if (assignment.empty()) {
      std::fill(rowBits_.begin(), rowBits_.end(), 0);
      for (std::size_t i = 0; i < rows_; ++i) {
        for (std::size_t r = 0; r < rows_; ++r) set(rowBits_.data() + i * words_, r);
      }
    }
    return rowsAgree(rowBits_, rows_, words_, order);
  }

 private:
  std::size_t n_, rows_, words_;
  std::vector<std::uint64_t> bits_;
  std::vector<bool> dead_;  // per column pair: not a candidate, its bits unfinished
  std::vector<std::uint64_t> rowBits_;
};

// The search over one-to-one column assignments, depth first in ascending
// order, counting complete assignments and stopping once more than the most
// allowed have been counted. A partial assignment whose remaining columns
// cannot all be given free candidates is not entered: it holds no complete
// assignment, so the complete ones still come in the same order.
class Search {
 public:
  Search(Equalities& eq, std::vector<std::uint64_t> candidates, std::string_view order,
         SameRowsCount& count)
      : eq_(eq),
        cand_(std::move(candidates)),
        order_(order),
        count_(count),
        assignment_(cand_.size()) {}

  bool run() { return step(0, 0); }

 private:
  bool step(std::size_t d, std::uint64_t used) {
    const std::size_t n = cand_.size();
    if (d == n) {
      ++count_.assignments;
      return eq_.agree(assignment_, order_);
    }
    if (!feasible(d, used)) return false;
    ++count_.nodes;
    for (std::size_t j = 0; j < n; ++j) {
      if (!((cand_[d] >> j) & 1U) || ((used >> j) & 1U)) continue;
      if (count_.assignments > kMostAssignments) return false;
      assignment_[d] = j;
      if (step(d + 1, used | (std::uint64_t{1} << j))) return true;
    }
    return false;
  }

  // Whether columns d.. can each take a different free candidate.
  bool feasible(std::size_t d, std::uint64_t used) {
    const std::size_t n = cand_.size();
    std::vector<std::uint64_t> adj(n - d);
    for (std::size_t k = d; k < n; ++k) adj[k - d] = cand_[k] & ~used;
    return matchAll(n - d, n, 1, [&](std::size_t i) { return &adj[i]; });
  }

  Equalities& eq_;
  std::vector<std::uint64_t> cand_;
  std::string_view order_;
  SameRowsCount& count_;
  std::vector<std::size_t> assignment_;
};

// The row sets' shapes agree: as many columns and rows, and every row as
// many values as there are expected columns.
bool sameShape(const SQLRows& e, const SQLRows& g) {
  const std::size_t n = e.Columns.size();
  if (g.Columns.size() != n || g.Rows.size() != e.Rows.size()) return false;
  for (const auto& row : g.Rows) {
    if (row.size() != n) return false;
  }
  // Expected rows that do not fit their columns (which validation refuses)
  // match nothing rather than being read past their end.
  for (const auto& row : e.Rows) {
    if (row.size() != n) return false;
  }
  return true;
}

}  // namespace

Result<void> checkSQLName(std::string_view label, std::string_view name) {
  if (!Matches(*tables().sqlName, name) || utf8::Count(name) > kNameChars) {
    return Fail(
        Errorf("%s: a name is 1 to 40 letters, digits and _, starting with a letter or _ (%q)",
               label, name));
  }
  if (utf8::Lower(name).starts_with("sqlite_")) {
    return Fail(Errorf("%s: names starting sqlite_ are SQLite's own", label));
  }
  return Ok();
}

Result<void> checkDataValue(std::string_view label, std::string_view type, const Any& value) {
  switch (value.kind) {
    case Any::Kind::Null:
      return Ok();
    case Any::Kind::Number: {
      const double x = value.number;
      if (!finite(x)) return Fail(Errorf("%s is not a real number", label));
      if (type == "text")
        return Fail(Errorf("%s is a text column: its value goes in quotes", label));
      if (type == "integer") {
        if (std::trunc(x) != x) {
          return Fail(Errorf("%s is an integer column: %v is not a whole number", label, x));
        }
        if (std::fabs(x) > kExact) return Fail(Errorf("%s is too large to keep exactly", label));
      }
      return Ok();
    }
    case Any::Kind::Text:
      if (type != "text")
        return Fail(Errorf("%s is a %s column: its value is a number", label, type));
      if (utf8::Count(value.text) > kTextChars) {
        return Fail(Errorf("%s is longer than %d characters", label, kTextChars));
      }
      return Ok();
    default:
      return Fail(Errorf("%s is a number, a text or null", label));
  }
}

Result<void> validate(const std::optional<Dataset>& dataset) {
  if (!dataset) return Ok();
  const Dataset& d = *dataset;
  if (d.Tables.empty() || d.Tables.size() > kTables) {
    return Fail(Errorf("the dataset has 1 to %d tables", kTables));
  }
  const std::size_t bytes = compactJSON(d).size();
  if (bytes > kDatasetBytes) {
    return Fail(Errorf("the dataset is %d bytes as JSON; at most %d", bytes, kDatasetBytes));
  }
  const std::span<const DataTable> all(d.Tables);
  for (std::size_t t = 0; t < all.size(); ++t) {
    if (auto r = validateTable(all[t], t + 1, all.first(t)); !r) return r;
  }
  return Ok();
}

const DataTable* table(const std::optional<Dataset>& dataset, std::string_view name) {
  if (!dataset) return nullptr;
  for (const DataTable& t : dataset->Tables) {
    if (utf8::EqualFold(t.Name, name)) return &t;
  }
  return nullptr;
}

Result<void> validate(const SQLRows& rows, std::string_view label, std::size_t most) {
  const std::size_t n = rows.Columns.size();
  if (n < 1 || n > kColumns) return Fail(Errorf("%s has 1 to %d columns", label, kColumns));
  for (std::size_t c = 0; c < n; ++c) {
    if (utf8::Count(rows.Columns[c]) > kColumnNameChars) {
      return Fail(Errorf("%s, column %d's name is longer than %d characters", label, c + 1,
                         kColumnNameChars));
    }
  }
  if (rows.Rows.size() > most) {
    return Fail(Errorf("%s has %d rows; at most %d", label, rows.Rows.size(), most));
  }
  for (std::size_t r = 0; r < rows.Rows.size(); ++r) {
    const List<Any>& row = rows.Rows[r];
    if (row.size() != n) {
      return Fail(
          Errorf("%s, row %d has %d values; there are %d columns", label, r + 1, row.size(), n));
    }
    for (std::size_t c = 0; c < n; ++c) {
      const Any& v = row[c];
      if (v.kind == Any::Kind::Null) continue;
      if (v.kind == Any::Kind::Number) {
        if (!finite(v.number)) {
          return Fail(Errorf("%s, row %d, column %d is not a real number", label, r + 1, c + 1));
        }
        continue;
      }
      if (v.kind == Any::Kind::Text) {
        if (utf8::Count(v.text) > kTextChars) {
          return Fail(Errorf("%s, row %d, column %d is longer than %d characters", label, r + 1,
                             c + 1, kTextChars));
        }
        continue;
      }
      return Fail(Errorf("%s, row %d, column %d is a number, a text or null", label, r + 1, c + 1));
    }
  }
  return Ok();
}

Result<void> validate(const SQLTask& task, std::string_view name,
                      const std::optional<Dataset>& dataset) {
  if (!dataset) {
    return Fail(Errorf("%s is an SQL step, but the practical has no dataset to query", name));
  }
  if (task.Order != "ordered" && task.Order != "any") {
    return Fail(Errorf("%s: say how its rows are compared: order is ordered or any", name));
  }
  if (task.Columns != "ordered" && task.Columns != "any") {
    return Fail(Errorf("%s: say how its columns are compared: columns is ordered or any", name));
  }
  if (!finite(task.Tolerance) || task.Tolerance < 0) {
    return Fail(Errorf("%s: the tolerance must be 0 or more", name));
  }
  if (utf8::Count(task.Query) > kQueryChars) {
    return Fail(Errorf("%s: the model query is longer than %d characters", name, kQueryChars));
  }
  if (auto r = validate(task.Expected, std::string(name) + "'s expected rows", kExpectedRows); !r) {
    return r;
  }
  if (task.Modifies.empty()) return Ok();
  const DataTable* t = table(dataset, task.Modifies);
  if (t == nullptr) {
    return Fail(Errorf("%s modifies %s, which is not a table of the dataset", name, task.Modifies));
  }
  if (task.Expected.Columns.size() != t->Columns.size()) {
    return Fail(Errorf("%s modifies %s: its expected rows are that table's, %d columns", name,
                       t->Name, t->Columns.size()));
  }
  for (std::size_t c = 0; c < t->Columns.size(); ++c) {
    if (!utf8::EqualFold(task.Expected.Columns[c], t->Columns[c].Name)) {
      return Fail(Errorf("%s modifies %s: expected column %d is %s, the table's", name, t->Name,
                         c + 1, t->Columns[c].Name));
    }
  }
  if (task.Columns != "ordered") {
    return Fail(
        Errorf("%s modifies %s, whose columns come in the table's order: columns is ordered", name,
               t->Name));
  }
  return Ok();
}

bool Right(const SQLTask& task, const SQLRows* rows) {
  if (rows == nullptr) return false;
  return SameRows(task.Expected, task.Order, task.Tolerance, *rows, task.Columns);
}

bool sameSQLValue(const Any& expected, const Any& got, double tolerance) {
  return sameValue(expected, got, tolerance);
}

bool sameBag(std::span<const Any> expected, std::span<const Any> got, double tolerance) {
  const std::size_t words = Bits::wordsFor(got.size());
  std::vector<std::uint64_t> bits(expected.size() * words);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (std::size_t r = 0; r < got.size(); ++r) {
      if (sameSQLValue(expected[i], got[r], tolerance)) set(bits.data() + i * words, r);
    }
  }
  return matchAll(expected.size(), got.size(), words,
                  [&](std::size_t i) { return bits.data() + i * words; });
}

bool sameRowsAs(const SQLRows& expected, const SQLRows& got,
                std::span<const std::size_t> assignment, double tolerance, std::string_view order) {
  const std::size_t rows = expected.Rows.size();
  if (got.Rows.size() != rows) return false;
  const std::size_t words = Bits::wordsFor(rows);
  std::vector<std::uint64_t> rowBits(rows * words);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t r = 0; r < rows; ++r) {
      bool equal = true;
      for (std::size_t k = 0; k < assignment.size() && equal; ++k) {
        const std::size_t j = assignment[k];
        equal = k < expected.Rows[i].size() && j < got.Rows[r].size() &&
                sameSQLValue(expected.Rows[i][k], got.Rows[r][j], tolerance);
      }
      if (equal) set(rowBits.data() + i * words, r);
    }
  }
  return rowsAgree(rowBits, rows, words, order);
}

bool SameRows(const SQLRows& expected, std::string_view order, double tolerance, const SQLRows& got,
              std::string_view columns) {
  SameRowsCount count;
  return SameRows(expected, order, tolerance, got, columns, count);
}

bool SameRows(const SQLRows& expected, std::string_view order, double tolerance, const SQLRows& got,
              std::string_view columns, SameRowsCount& count) {
  if (!sameShape(expected, got)) return false;
  const std::size_t n = expected.Columns.size();
  const bool any = columns == "any";
  Equalities eq(expected, got, tolerance, any);
  if (!any) {
    std::vector<std::size_t> identity(n);
    for (std::size_t k = 0; k < n; ++k) identity[k] = k;
    ++count.assignments;
    return eq.agree(identity, order);
  }
  // Column sets are held as 64-bit masks; a row set has at most 12 columns.
  if (n > 64) return false;
  std::vector<std::uint64_t> candidates(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < n; ++j) {
      if (eq.candidate(k, j)) candidates[k] |= std::uint64_t{1} << j;
    }
    if (candidates[k] == 0) return false;
  }
  return Search(eq, std::move(candidates), order, count).run();
}

}  // namespace velkora::qbank
