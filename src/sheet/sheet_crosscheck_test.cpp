// The engine against another formula engine (HyperFormula, run by node from
// tests/sheet_peer) on the cases where both follow the same rules. Numbers
// compare after rounding to 15 digits, errors by their code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sheet/sheet.h"
#include "sheet/sheet_test_support.h"

// Checks the Sheet engine against a node process by giving both the same cells and formulas and
// comparing the values. Each test builds one JSON request, and runPeer hands it over and reads the
// answer through files in a temporary directory. The replies are matched to cases by position, so
// the peer must answer in the order asked. fromPeer turns each answer into a SheetValue and same
// decides whether it agrees with ours. No expected results are written down here: the peer's
// answer is the expectation.
extern char** environ;

namespace velkora::sheet {
namespace {

using namespace velkora::sheet::testing;
using nlohmann::json;

// Runs the peer on a request and gives its reply; fails the test when node
// or the peer's packages are missing.
json runPeer(const json& request) {
  const std::filesystem::path peer = VELKORA_SHEET_PEER;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so can't
  // be used in a function that returns json. The function therefore carries on after a failure,
  // and the callers check the shape of the reply.
  EXPECT_TRUE(std::filesystem::exists(peer / "node_modules" / "hyperformula"))
      << "the peer's packages are missing: run scripts/install-deps.sh (npm ci in " << peer << ")";
  // The process id keeps test processes running at once apart; rand alone would not, since
  // unseeded it gives the same sequence in each.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sheet_peer_" + std::to_string(getpid()) + "_" + std::to_string(rand()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in.json", out = dir / "out.json", errs = dir / "err.txt";
  // The temporary stream is closed at the end of this statement, so the request is fully on disk
  // before the child opens it.
  std::ofstream(in) << request.dump();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard streams are files, not pipes, so it can't block on a full pipe while this
  // process only waits for it to exit.
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errs.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string script = (peer / "peer.js").string();
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  // The result is an error number, not -1 with errno, and 0 means the child was started.
  const int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "node could not be started; install nodejs (scripts/install-deps.sh)";
  // A null json, which fails the callers' is_object check.
  if (rc != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  std::stringstream o, e;
  o << std::ifstream(out).rdbuf();
  e << std::ifstream(errs).rdbuf();
  // Both outputs are already in memory, so the failure message below can still show the child's
  // errors.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << e.str();
  // With exceptions off, malformed or empty output gives a discarded value, which is not an object
  // either.
  return json::parse(o.str(), nullptr, false);
}

// Expects a JSON object with a kind. An unknown kind becomes a marked text, so that it shows up in
// the mismatch message.
SheetValue fromPeer(const json& v) {
  const std::string kind = v.value("kind", "");
  if (kind == "number") return num(v["num"].get<double>());
  if (kind == "text") return text(v["text"].get<std::string>());
  if (kind == "bool") return boolean(v["bool"].get<bool>());
  if (kind == "error") return err(v["code"].get<std::string>());
  if (kind == "empty") return {};
  return text("?unknown " + v.dump());
}

// Rounding hides differences in the last bits, such as 0.30000000000000004 against 0.3. A number
// against another kind goes to plain equality.
bool same(const SheetValue& a, const SheetValue& b) {
  if (a.Kind == SheetNumber && b.Kind == SheetNumber) return round15(a.Num) == round15(b.Num);
  return a == b;
}

TEST(SheetCrossCheck, AgreesWithHyperFormula) {
  // Data both engines read alike: numbers, texts and blanks.
  const CellMap data{
      {"A1", "10"}, {"A2", "20"},     {"A3", "20"},  {"A4", "apple"}, {"A6", "-3.5"},
      {"B1", "1"},  {"B2", "2"},      {"B3", "3"},   {"B4", "4"},     {"B5", "5"},
      {"B6", "6"},  {"C1", "banana"}, {"C2", "a*c"}, {"C3", "abc"},   {"C4", "abbc"},
      {"C5", "a?"}, {"C6", "Apple"},  {"D1", "1"},   {"D2", "2"},     {"D3", "3"},
      {"D4", "5"},  {"E1", "one"},    {"E2", "two"}, {"E3", "three"}, {"E4", "five"}};
  // Many cases tell two readings apart: 2^3^2 is 64 grouped from the left and 512 from the right.
  // A5 is missing and A4 is text, so ranges over A1:A6 meet both. D1:D4 skips 4, so looking up 4
  // separates exact from approximate matching, while 9 and 0 lie beyond either end.
  const std::vector<std::string> formulas = {
      "=1+2*3",
      "=(1+2)*3",
      "=2^3^2",
      "=-2^2",
      "=10/4",
      "=7-2-1",
      "=1/0",
      "=1+2=3",
      "=\"a\"&\"b\"&1.5",
      "=1&2+3",
      "=A1&\"x\"",
      "=1<2",
      "=\"abc\"=\"ABC\"",
      "=\"a\"<\"b\"",
      "=2>=2",
      "=3<>3",
      "=TRUE+TRUE",
      "=50%",
      "=-A6",
      "=A1*B2+A2/B4",
      "=SUM(A1:A6)",
      "=AVERAGE(A1:A6)",
      "=MIN(A1:A6)",
      "=MAX(A1:A6)",
      "=COUNT(A1:A6)",
      "=SUM(A1:B6)",
      "=AVERAGE(B1:B6)",
      "=SUM(A1:A6,5)",
      "=IF(A1>5,\"big\",\"small\")",
      "=IF(A6>0,1,2)",
      "=IF(1,A1,1/0)",
      "=AND(1,TRUE)",
      "=AND(1,0)",
      "=OR(0,A1)",
      "=NOT(A1)",
      "=NOT(0)",
      "=MOD(-3,2)",
      "=MOD(3,-2)",
      "=MOD(5.5,2)",
      "=MOD(7,3)",
      "=MOD(5,0)",
      "=INT(2.5)",
      "=INT(7)",
      "=INT(-3)",
      "=ROUND(1234.5,-2)",
      "=ROUND(1250,-2)",
      "=ROUND(-1250,-2)",
      "=ROUND(2.5,0)",
      "=ROUND(-2.5,0)",
      "=ROUND(3.14159,3)",
      "=VLOOKUP(3,D1:E4,2,FALSE)",
      "=VLOOKUP(4,D1:E4,2,FALSE)",
      "=VLOOKUP(4,D1:E4,2,TRUE)",
      "=VLOOKUP(9,D1:E4,2)",
      "=VLOOKUP(0,D1:E4,2)",
      "=VLOOKUP(2,D1:E4,3,FALSE)",
      "=COUNTIF(A1:A6,\">15\")",
      "=COUNTIF(A1:A6,\"<15\")",
      "=COUNTIF(A1:A6,\"<>20\")",
      "=COUNTIF(A1:A6,\"=20\")",
      "=COUNTIF(A1:A6,20)",
      "=COUNTIF(C1:C6,\"a*\")",
      "=COUNTIF(C1:C6,\"a?c\")",
      "=COUNTIF(C1:C6,\"*a*\")",
      "=COUNTIF(C1:C6,\"a~*c\")",
      "=COUNTIF(C1:C6,\"a~?\")",
      "=COUNTIF(C1:C6,\"apple\")",
      "=COUNTIF(C1:C6,\"<>a*\")",
      "=SUMIF(A1:A6,\">15\")",
      "=SUMIF(A1:A6,\">15\",B1:B6)",
      "=SUMIF(C1:C6,\"a*\",B1:B6)",
      "=SUMIF(A1:A6,\"<0\",B1:B6)",
      "=AVERAGEIF(A1:A6,\">0\")",
      "=AVERAGEIF(A1:A6,\">0\",B1:B6)",
      "=AVERAGEIF(C1:C6,\"?pple\",B1:B6)",
      "=AVERAGEIF(A1:A6,\">100\")",
  };
  // All cases go in one request, so node starts once for the whole list.
  json request = {{"cases", json::array()}};
  for (const std::string& f : formulas) {
    json cells = data;
    cells["H1"] = f;
    // H1 lies outside every range the formulas read, so no case refers to itself.
    request["cases"].push_back({{"cols", 12}, {"rows", 20}, {"cells", cells}, {"targets", {"H1"}}});
  }
  const json reply = runPeer(request);
  ASSERT_TRUE(reply.is_object() && reply.contains("values")) << reply.dump();
  // Guards the indexing below, which needs one entry for each formula.
  ASSERT_EQ(reply["values"].size(), formulas.size());
  for (std::size_t i = 0; i < formulas.size(); ++i) {
    CellMap cells = data;
    cells["H1"] = formulas[i];
    // A new sheet for each case, so no memo or spent budget carries over from the last.
    Sheet s = NewSheet(12, 20, cells);
    const SheetValue ours = s.Value("H1");
    // The inner list has one value for each target, and H1 is the only target.
    const SheetValue theirs = fromPeer(reply["values"][i][0]);
    EXPECT_TRUE(same(ours, theirs))
        << formulas[i] << ": ours " << describe(ours) << ", peer " << describe(theirs);
  }
}

TEST(SheetCrossCheck, RankTiesAgreeWithFormulaJs) {
  // HyperFormula has no RANK; formula.js's RANK.EQ serves, given the list.
  const std::vector<double> list = {10, 20, 20, 30, 30, 30, 5};
  CellMap cells;
  for (std::size_t i = 0; i < list.size(); ++i) {
    cells["A" + std::to_string(i + 1)] = formatGeneral(list[i]);
  }
  struct Case {
    double x;
    int order;
  };
  // Ties matter here: each 30 ranks 1 from the top and 5 from the bottom. Order 7 tests a value
  // other than 0 and 1: 20 ranks 4 from the top and 3 from the bottom, so the answer shows which
  // direction was taken.
  const std::vector<Case> cases = {{10, 0}, {20, 0}, {30, 0}, {5, 0}, {10, 1},
                                   {20, 1}, {30, 1}, {5, 1},  {20, 7}};
  json request = {{"calls", json::array()}};
  for (const Case& c : cases) {
    // The list travels as a nested array, standing in for the range A1:A7 that our formula reads;
    // the two must hold the same numbers.
    request["calls"].push_back({{"fn", "RANKEQ"}, {"args", {c.x, list, c.order}}});
  }
  const json reply = runPeer(request);
  ASSERT_TRUE(reply.is_object() && reply.contains("called")) << reply.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    CellMap m = cells;
    m["C1"] =
        "=RANK(" + formatGeneral(cases[i].x) + ",A1:A7," + std::to_string(cases[i].order) + ")";
    Sheet s = NewSheet(12, 20, m);
    const SheetValue ours = s.Value("C1");
    // A call has a single result, so there is no inner list to index as there is for cases.
    const SheetValue theirs = fromPeer(reply["called"][i]);
    EXPECT_TRUE(same(ours, theirs))
        << m["C1"] << ": ours " << describe(ours) << ", peer " << describe(theirs);
  }
}

}  // namespace
}  // namespace velkora::sheet
