// Datasets and learners' queries on a real SQLite: a dataset that passes its
// checks builds as the learner's client builds it (STRICT tables, the key as
// PRIMARY KEY, quoted names, bound values), and the rows a learner's query
// gives are judged the way the query deserves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "qbank/practical_validate_seams.h"
#include "qbank/sql.h"
#include "store/db.h"
#include "store/testutil.h"

namespace velkora::qbank {
namespace {

using namespace practical;

Any N(double d) {
  return Any::Number(d);
}
Any T(std::string s) {
  return Any::Text(std::move(s));
}

// A quoted SQL identifier ends at the first lone quote, so each quote inside the name is doubled:
// a"b becomes "a""b". With the quotes, reserved words such as order and group can serve as names,
// which is why build and the read-back query both come through here.
std::string ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A type that is neither integer nor real falls through to TEXT, so the result is one of three
// names a STRICT table accepts.
std::string sqlType(std::string_view type) {
  if (type == "integer") return "INTEGER";
  if (type == "real") return "REAL";
  return "TEXT";
}

// Builds the dataset's tables in the database; the first error is the result.
Result<void> build(store::DB& db, const Dataset& d) {
  const Context ctx = Context::Background();
  for (const DataTable& t : d.Tables) {
    // The two statements grow side by side. The INSERT names no columns, so its nth placeholder
    // fills the nth column and both must follow the order of t.Columns.
    std::string create = "CREATE TABLE " + ident(t.Name) + " (";
    std::string insert = "INSERT INTO " + ident(t.Name) + " VALUES (";
    for (std::size_t c = 0; c < t.Columns.size(); ++c) {
      const DataColumn& col = t.Columns[c];
      create += (c ? ", " : "") + ident(col.Name) + " " + sqlType(col.Type);
      // The clause sits on the column itself, and SQLite allows it once per table, so a table with
      // two key columns would fail to create.
      if (col.Key) create += " PRIMARY KEY";
      insert += c ? ", ?" : "?";
    }
    // In a STRICT table SQLite refuses a value that does not fit the declared type instead of
    // storing it under another one. A small table reads CREATE TABLE "t" ("k" REAL PRIMARY KEY,
    // "v" TEXT) STRICT.
    create += ") STRICT";
    insert += ")";
    if (auto made = db.Exec(ctx, create); !made) return Fail(made.error());
    for (const List<Any>& row : t.Rows) {
      std::vector<store::Arg> args;
      // The column type is looked up with the index of the value, so a row must not hold more
      // values than the table has columns.
      for (std::size_t c = 0; c < row.size(); ++c) {
        const Any& v = row[c];
        if (v.kind == Any::Kind::Null) {
          args.emplace_back(store::Null{});
        } else if (v.kind == Any::Kind::Text) {
          // The view borrows the dataset's own text, which stays alive through the Exec below.
          args.emplace_back(std::string_view(v.text));
        } else if (t.Columns[c].Type == "integer") {
          // Any holds its number as a double, so the cast is what binds it as an integer. It would
          // drop a fraction, so the value must already be whole and within the range of 64 bits.
          args.emplace_back(static_cast<std::int64_t>(v.number));
        } else {
          args.emplace_back(v.number);
        }
      }
      // The same INSERT runs once per row with fresh arguments. The first refused row ends the
      // build, and nothing here undoes the tables and rows already written.
      if (auto put = db.Exec(ctx, insert, args); !put) return Fail(put.error());
    }
  }
  return Ok();
}

// The rows of a query as the learner's client hands them over.
SQLRows rowsOf(store::DB& db, std::string_view sql) {
  SQLRows out;
  // Done before the query, because with no rows the callback never runs and nothing else would
  // touch the list.
  out.Rows.SetPresent();
  auto done = db.Query(Context::Background(), sql, {}, [&](const store::Row& r) -> Result<void> {
    // Names are read from the first row that arrives, so a query that gives no rows leaves Columns
    // empty.
    if (out.Columns.empty()) {
      for (int c = 0; c < r.Columns(); ++c) out.Columns.push_back(r.Name(c));
    }
    List<Any> row;
    for (int c = 0; c < r.Columns(); ++c) {
      switch (r.TypeOf(c)) {
        case store::Row::Type::Null:
          row.push_back(Any::Null());
          break;
        case store::Row::Type::Integer:
          // Integers become doubles to fit Any. That is exact up to 9007199254740992; beyond it
          // neighbouring integers can fall on the same double.
          row.push_back(N(static_cast<double>(r.Int(c))));
          break;
        case store::Row::Type::Real:
          row.push_back(N(r.Float(c)));
          break;
        // Whatever is not null, integer or real is read as text.
        default:
          row.push_back(T(r.Text(c)));
      }
    }
    out.Rows.push_back(std::move(row));
    return Ok();
  });
  // EXPECT does not stop the test, so after a failed query the rows gathered so far are still
  // returned.
  EXPECT_TRUE(done) << sql << ": " << done.error().Text();
  return out;
}

DataTable dataTable(std::string name, std::vector<DataColumn> columns,
                    std::vector<std::vector<Any>> rows) {
  DataTable t{.Name = std::move(name), .Columns = List<DataColumn>(columns)};
  // Set by hand so that a table given no rows still has a present, empty list.
  t.Rows.SetPresent();
  for (auto& r : rows) t.Rows.push_back(List<Any>(r));
  return t;
}

// The values are chosen for the queries below. Ann and Cai share age 14, with a mean score of
// (61.5 + 55.25) / 2 = 58.375, and Dee is the only one aged 16 and has no score, so her group's
// average is null.
Dataset pupils() {
  return Dataset{.Tables = {dataTable("Pupils",
                                      {{.Name = "id", .Type = "integer", .Key = true},
                                       {.Name = "name", .Type = "text"},
                                       {.Name = "age", .Type = "integer"},
                                       {.Name = "score", .Type = "real"}},
                                      {{N(1), T("Ann"), N(14), N(61.5)},
                                       {N(2), T("Ben"), N(15), N(70)},
                                       {N(3), T("Cai"), N(14), N(55.25)},
                                       {N(4), T("Dee"), N(16), Any::Null()}})}};
}

// GoogleTest makes a new fixture for each test, so no test sees another's tables. Members are
// destroyed in reverse order: db must stay declared after dir, so that the database closes before
// its folder is given up.
class OnSQLite : public ::testing::Test {
 protected:
  store::testing::TempDir dir;
  std::unique_ptr<store::DB> db;
  void SetUp() override {
    auto opened = store::DB::Open((std::filesystem::path(dir.Path()) / "learner.db").string());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use *db without
    // checking it.
    ASSERT_TRUE(opened) << opened.error().Text();
    db = std::move(*opened);
  }
};

// Each dataset goes through validate and then build, so a rule that lets through something SQLite
// refuses shows up here.
TEST_F(OnSQLite, DatasetsThatPassTheirChecksBuild) {
  struct Case {
    const char* name;
    Dataset dataset;
  };
  // The second table named group has no key, so its 1 may repeat and its null may stand. The
  // number 9007199254740992 is 2 to the 53rd and survives the trip through double and back to an
  // integer.
  const std::vector<Case> cases = {
      {"pupils", pupils()},
      {"names SQL keeps for itself",
       Dataset{.Tables = {dataTable("order",
                                    {{.Name = "group", .Type = "text", .Key = true},
                                     {.Name = "select", .Type = "real"}},
                                    {{T("a"), N(1.5)}, {T("b"), Any::Null()}}),
                          dataTable("group", {{.Name = "where", .Type = "integer"}},
                                    {{N(1)}, {N(1)}, {Any::Null()}})}}},
      {"a real key and the largest exact whole number",
       Dataset{
           .Tables = {dataTable(
               "m", {{.Name = "k", .Type = "real", .Key = true}, {.Name = "n", .Type = "integer"}},
               {{N(0.5), N(9007199254740992.0)}, {N(-1), N(-3)}})}}},
      {"a table without rows",
       Dataset{.Tables = {dataTable("empty", {{.Name = "x", .Type = "text"}}, {})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate(std::optional(c.dataset));
    ASSERT_TRUE(checked) << checked.error().Text();
    // Each case opens a file of its own, named after the case, so its tables cannot clash with
    // those of another.
    auto fresh = store::DB::Open(
        (std::filesystem::path(dir.Path()) / (std::string(c.name) + ".db")).string());
    ASSERT_TRUE(fresh);
    auto built = build(**fresh, c.dataset);
    EXPECT_TRUE(built) << built.error().Text();
  }
}

// Zero and minus zero have different bits but compare equal, in C++ and in SQLite alike. The
// dataset is built although the check refused it, to show that SQLite turns down the second row
// for the same reason.
TEST_F(OnSQLite, ZeroAndMinusZeroKeysCollideThereAsTheChecksSay) {
  const Dataset d{
      .Tables = {dataTable(
          "t", {{.Name = "k", .Type = "real", .Key = true}, {.Name = "v", .Type = "text"}},
          {{N(0), T("a")}, {N(-0.0), T("b")}})}};
  auto checked = validate(std::optional(d));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "table t, row 2, column k repeats the key 0");
  auto built = build(*db, d);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().Text().find("UNIQUE"), std::string::npos) << built.error().Text();
}

TEST_F(OnSQLite, LearnersQueriesAreJudgedByTheirRows) {
  ASSERT_TRUE(build(*db, pupils()));
  // The author's expected rows, written by hand.
  const SQLRows byAge{.Columns = {"name", "age"},
                      .Rows = {List<Any>{T("Ann"), N(14)}, List<Any>{T("Cai"), N(14)},
                               List<Any>{T("Ben"), N(15)}, List<Any>{T("Dee"), N(16)}}};
  // The mean 58.38 is 58.375 rounded by hand, off by 0.005. It therefore passes with a tolerance
  // of 0.01 and fails with 0, while SUM gives 116.75 and fails either way.
  const SQLRows average{
      .Columns = {"age", "mean"},
      .Rows = {List<Any>{N(14), N(58.38)}, List<Any>{N(15), N(70)}, List<Any>{N(16), Any::Null()}}};
  struct Case {
    const char* name;
    const SQLRows* expected;
    const char* order;
    const char* columns;
    double tolerance;
    const char* query;
    bool right;
  };
  // Other column names still count as right, since the values decide. A query without ORDER BY
  // promises no order, so that case asks for any. ORDER BY name puts Ben second where Cai is
  // expected, and the cast turns the number 14 into the text 14, which is a different value.
  const std::vector<Case> cases = {
      {"the same query", &byAge, "ordered", "ordered", 0,
       "SELECT name, age FROM Pupils ORDER BY age, name", true},
      {"other column names", &byAge, "ordered", "ordered", 0,
       "SELECT name AS who, age AS years FROM Pupils ORDER BY age, name", true},
      {"columns swapped, any allowed", &byAge, "ordered", "any", 0,
       "SELECT age, name FROM Pupils ORDER BY age, name", true},
      {"columns swapped, ordered asked", &byAge, "ordered", "ordered", 0,
       "SELECT age, name FROM Pupils ORDER BY age, name", false},
      {"no ORDER BY, any order", &byAge, "any", "ordered", 0, "SELECT name, age FROM Pupils", true},
      {"another order, ordered asked", &byAge, "ordered", "ordered", 0,
       "SELECT name, age FROM Pupils ORDER BY name", false},
      {"a row missing", &byAge, "any", "any", 0, "SELECT name, age FROM Pupils WHERE age < 16",
       false},
      {"a value differs", &byAge, "any", "any", 0, "SELECT name, age + 1 FROM Pupils", false},
      {"a column more", &byAge, "any", "any", 0, "SELECT name, age, id FROM Pupils", false},
      {"AVG with its long decimals", &average, "ordered", "ordered", 0.01,
       "SELECT age, AVG(score) FROM Pupils GROUP BY age ORDER BY age", true},
      {"AVG without the tolerance", &average, "ordered", "ordered", 0,
       "SELECT age, AVG(score) FROM Pupils GROUP BY age ORDER BY age", false},
      {"SUM in place of AVG", &average, "ordered", "ordered", 0.01,
       "SELECT age, SUM(score) FROM Pupils GROUP BY age ORDER BY age", false},
      {"a number as text", &byAge, "any", "any", 0, "SELECT name, CAST(age AS TEXT) FROM Pupils",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SQLRows got = rowsOf(*db, c.query);
    ASSERT_TRUE(validate(got, "the result", kExpectedRows + 1));
    EXPECT_EQ(SameRows(*c.expected, c.order, c.tolerance, got, c.columns), c.right);
  }
}

// A task that modifies is judged in three steps: build the table, run the learner's script, then
// read the whole table back and hand it to Right. The expected column names differ from the
// table's only in case, and so does the name in Modifies.
TEST_F(OnSQLite, AModifyingQueryIsJudgedByTheTableReadBack) {
  const Dataset d = pupils();
  const SQLTask task{.Modifies = "pupils",
                     .Order = "any",
                     .Columns = "ordered",
                     .Expected = SQLRows{.Columns = {"ID", "Name", "Age", "Score"},
                                         .Rows = {List<Any>{N(1), T("Ann"), N(15), N(61.5)},
                                                  List<Any>{N(2), T("Ben"), N(15), N(70)},
                                                  List<Any>{N(3), T("Cai"), N(15), N(55.25)},
                                                  List<Any>{N(5), T("Eve"), N(13), Any::Null()}}}};
  ASSERT_TRUE(validate(task, "practical step 1", std::optional(d)));
  // The table found here is used until the end of the test, so the optional it was looked up in
  // needs a name and the same lifetime.
  const std::optional<Dataset> held = d;
  const DataTable* t = qbank::table(held, task.Modifies);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Name, "Pupils");
  struct Case {
    const char* name;
    const char* script;
    bool right;
  };
  // The right result has Ann and Cai at 15, Dee gone and Eve added. In the second script the
  // INSERT leaves out score, which becomes NULL, and Eve's 13 is not touched by the later update
  // of age 14. Forgetting the delete leaves five rows against four.
  const std::vector<Case> cases = {
      {"the asked changes",
       "UPDATE Pupils SET age = 15 WHERE age = 14; DELETE FROM Pupils WHERE id = 4; "
       "INSERT INTO Pupils VALUES (5, 'Eve', 13, NULL)",
       true},
      {"the same in another order",
       "INSERT INTO Pupils (id, name, age) VALUES (5, 'Eve', 13); DELETE FROM Pupils WHERE "
       "name = 'Dee'; UPDATE Pupils SET age = age + 1 WHERE age = 14",
       true},
      {"the delete forgotten",
       "UPDATE Pupils SET age = 15 WHERE age = 14; INSERT INTO Pupils VALUES (5, 'Eve', 13, NULL)",
       false},
      {"the wrong age",
       "UPDATE Pupils SET age = 16 WHERE age = 14; DELETE FROM Pupils WHERE id = 4; "
       "INSERT INTO Pupils VALUES (5, 'Eve', 13, NULL)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts change the table, so each one starts from a newly built database.
    auto fresh = store::DB::Open(
        (std::filesystem::path(dir.Path()) / (std::string(c.name) + ".db")).string());
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(build(**fresh, d));
    ASSERT_TRUE((*fresh)->ExecScript(Context::Background(), c.script));
    const SQLRows got = rowsOf(**fresh, "SELECT * FROM " + ident(t->Name));
    EXPECT_EQ(Right(task, &got), c.right);
  }
}

}  // namespace
}  // namespace velkora::qbank
