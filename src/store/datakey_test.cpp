#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "seal/key.h"
#include "store/cells.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"
#include "support/small_disk.h"
#include "text/encoding.h"

namespace velkora::store {
namespace {

using testing::FakeSecrets;
using testing::TempDir;

const Context bg = Context::Background();

seal::Key mustParse(const std::string& text) {
  auto k = seal::ParseKey(text);
  EXPECT_TRUE(k) << text;
  return *k;
}

std::string newKeyText() {
  auto t = seal::Generate();
  EXPECT_TRUE(t);
  return *t;
}

// Whether `a` opens what `b` seals, that is whether they are the same key.
bool sameKey(const seal::Key& a, const seal::Key& b) {
  Bytes sealed = b.Seal("probe", Bytes{1, 2, 3});
  return a.Open("probe", sealed).has_value();
}

std::unique_ptr<Store> mustOpen(const std::string& path, std::shared_ptr<Secrets> secrets) {
  auto s = Store::Open(path, std::move(secrets));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

std::string setting(Store& s, const std::string& k) {
  auto v = s.Setting(bg, k);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : "<error>";
}

std::int64_t count(Store& s, const std::string& table) {
  auto n = QueryInt(s.Database(), bg, "SELECT count(*) FROM " + table);
  EXPECT_TRUE(n) << n.error().Text();
  return n && *n ? **n : -1;
}

std::optional<Bytes> cell(Store& s, const std::string& sql) {
  std::optional<Bytes> out;
  EXPECT_TRUE(s.Database().QueryRow(bg, sql, {}, [&](const Row& row) -> Result<void> {
    out = row.Blob(0);
    return Ok();
  }));
  return out;
}

void exec(Store& s, const std::string& sql, Args args = {}) {
  auto r = s.Database().Exec(bg, sql, args);
  ASSERT_TRUE(r) << r.error().Text() << "\n" << sql;
}

void putCacheRow(Store& s, const std::string& key, const Bytes& body) {
  exec(s, "INSERT INTO cache (key, ctype, body, at) VALUES (?, 'application/json', ?, 1)",
       {key, body});
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- a new database ----

TEST(DataKey, NewDatabaseMakesKeyAndCheck) {
  for (bool durable : {true, false}) {
    TempDir dir;
    auto secrets = std::make_shared<FakeSecrets>(durable);
    auto s = mustOpen(dir.File("velkora.db"), secrets);
    ASSERT_TRUE(s);
    auto key = s->DataKey(bg);
    ASSERT_TRUE(key) << key.error().Text();
    auto entry = secrets->Entry("datakey");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size(), 44u);
    EXPECT_TRUE(sameKey(*key, mustParse(*entry)));
    EXPECT_EQ(setting(*s, "seal.version"), "1");
    EXPECT_EQ(setting(*s, "seal.repaired"), "1");
    EXPECT_EQ(setting(*s, "seal.check").size(), 60u);
    EXPECT_EQ(setting(*s, "seal.memory"), durable ? "" : "1");
    // Nothing changed, so nothing is owed.
    EXPECT_EQ(setting(*s, "seal.compact"), "");
    EXPECT_EQ(secrets->sets, 1);

    // The next settling of the same process takes the kept key at once.
    auto again = s->DataKey(bg);
    ASSERT_TRUE(again);
    EXPECT_TRUE(sameKey(*again, *key));
    EXPECT_EQ(secrets->sets, 1);
  }
}

TEST(DataKey, WithoutSecretsNothingSealedWorks) {
  TempDir dir;
  auto s = mustOpen(dir.File("velkora.db"), nullptr);
  ASSERT_TRUE(s);
  auto key = s->DataKey(bg);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(errNoKeychain));
  EXPECT_EQ(key.error().Text(), "store: no keychain");
}

TEST(DataKey, AskedInsideATransactionFailsInsteadOfWaiting) {
  TempDir dir;
  auto s = mustOpen(dir.File("velkora.db"), std::make_shared<FakeSecrets>());
  ASSERT_TRUE(s);
  auto r = s->InTx(bg, [&](Tx&) -> Result<void> {
    auto k = s->DataKey(bg);
    if (k) return Fail("the key was given inside a transaction");
    return Ok();
  });
  EXPECT_TRUE(r) << r.error().Text();
}

// ---- the outcome table ----

enum class Entry { Missing, NotBase64, Another, Right };

struct Case {
  Entry entry;
  bool check;
  bool durable;
  bool memory;  // seal.memory is "1"
};

std::string name(const Case& c) {
  const char* e[] = {"missing", "not-base64", "another", "right"};
  return Sprintf("entry=%s check=%v durable=%v memory=%v", e[static_cast<int>(c.entry)], c.check,
                 c.durable, c.memory);
}

TEST(DataKey, OutcomeTable) {
  for (Entry entry : {Entry::Missing, Entry::NotBase64, Entry::Another, Entry::Right}) {
    for (bool check : {true, false}) {
      for (bool durable : {true, false}) {
        for (bool memory : {false, true}) {
          Case c{entry, check, durable, memory};
          SCOPED_TRACE(name(c));
          TempDir dir;
          std::string path = dir.File("velkora.db");
          const std::string right = newKeyText();
          const std::string another = newKeyText();

          // A store settled under the right key with one kept row.
          std::string checkValue;
          {
            auto first = std::make_shared<FakeSecrets>();
            first->Put("datakey", right);
            auto s = mustOpen(path, first);
            ASSERT_TRUE(s);
            ASSERT_TRUE(s->DataKey(bg));
            putCacheRow(*s, "k",
                        sealCell(mustParse(right), "cache", "k", "body", std::string_view("kept")));
            ASSERT_TRUE(s->SetSetting(bg, "person.x", "1"));
            ASSERT_TRUE(s->SetSetting(bg, "seal.memory", memory ? "1" : ""));
            if (!check) exec(*s, "DELETE FROM settings WHERE k = 'seal.check'");
            checkValue = setting(*s, "seal.check");
          }

          auto secrets = std::make_shared<FakeSecrets>(durable);
          switch (entry) {
            case Entry::Missing:
              break;
            case Entry::NotBase64:
              secrets->Put("datakey", "not base64 at all!");
              break;
            case Entry::Another:
              secrets->Put("datakey", another);
              break;
            case Entry::Right:
              secrets->Put("datakey", right);
              break;
          }
          const std::optional<std::string> entryBefore = secrets->Entry("datakey");

          auto s = mustOpen(path, secrets);
          ASSERT_TRUE(s);
          auto key = s->DataKey(bg);

          bool haveKey = entry == Entry::Another || entry == Entry::Right;
          bool refuse = !haveKey && check && !durable && !memory;
          bool wipe = check && !refuse && entry != Entry::Right;

          if (refuse) {
            ASSERT_FALSE(key);
            EXPECT_TRUE(key.error().Is(errKeyOutOfReach));
            EXPECT_EQ(key.error().Text(), "no keychain answered: the data key is out of reach");
            EXPECT_EQ(count(*s, "cache"), 1);
            EXPECT_EQ(setting(*s, "seal.check"), checkValue);
            EXPECT_EQ(setting(*s, "person.x"), "1");
            EXPECT_EQ(secrets->Entry("datakey"), entryBefore);
            EXPECT_EQ(s->Lost().lost, false);
            continue;
          }
          ASSERT_TRUE(key) << key.error().Text();
          auto kept = secrets->Entry("datakey");
          ASSERT_TRUE(kept);
          if (haveKey) {
            // A key that parses stays, whether or not it opened the check.
            EXPECT_EQ(kept, entryBefore);
            EXPECT_TRUE(sameKey(*key, mustParse(entry == Entry::Right ? right : another)));
          } else {
            EXPECT_EQ(kept->size(), 44u);
            EXPECT_NE(kept, entryBefore);
            EXPECT_TRUE(sameKey(*key, mustParse(*kept)));
            EXPECT_EQ(setting(*s, "seal.memory"), durable ? "" : "1");
          }

          LostFacts lost = s->Lost();
          EXPECT_EQ(lost.lost, wipe);
          EXPECT_EQ(lost.rows, wipe);
          EXPECT_EQ(count(*s, "cache"), wipe ? 0 : 1);
          EXPECT_EQ(setting(*s, "person.x"), wipe ? "" : "1");

          // Whatever happened, the check value now proves the key given.
          std::string after = setting(*s, "seal.check");
          EXPECT_EQ(after.size(), 60u);
          if (check && !wipe) {
            EXPECT_EQ(after, checkValue);
          } else {
            EXPECT_NE(after, checkValue);
          }
          auto sealedCheck = text::Base64Decode(after);
          ASSERT_TRUE(sealedCheck);
          EXPECT_TRUE(key->Open("seal.check", *sealedCheck));
        }
      }
    }
  }
}

TEST(DataKey, KeychainFailureChangesNothing) {
  TempDir dir;
  std::string path = dir.File("velkora.db");
  auto secrets = std::make_shared<FakeSecrets>();
  {
    auto s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->DataKey(bg));
  }
  const std::string entry = *secrets->Entry("datakey");
  const Error broken("access denied");
  secrets->failGet = broken;
  auto s = mustOpen(path, secrets);
  ASSERT_TRUE(s);
  std::string check = setting(*s, "seal.check");
  auto key = s->DataKey(bg);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "the keychain: access denied");
  EXPECT_TRUE(key.error().Is(broken));
  EXPECT_EQ(setting(*s, "seal.check"), check);

  // The failure is not remembered: the next call settles once the keychain answers.
  secrets->failGet.reset();
  auto later = s->DataKey(bg);
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_TRUE(sameKey(*later, mustParse(entry)));
}

// Rows count as lost only when they were somebody's: answers kept for nobody
// go with the rest, but their loss is nobody's.
TEST(DataKey, LostIsReportedOnceAndRowsOnlyWhenThereWere) {
  struct Case {
    std::string name;
    bool signInToEnd, persons, nobodys;
    bool rows;  // what Lost reports
  };
  const std::vector<Case> cases = {
      {"nothing kept", false, false, false, false},
      {"a sign-in to end", true, false, false, true},
      {"a person's answer", false, true, false, true},
      {"answers kept for nobody only", false, false, true, false},
      {"a person's answer and nobody's", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("velkora.db");
    auto secrets = std::make_shared<FakeSecrets>();
    {
      auto s = mustOpen(path, secrets);
      ASSERT_TRUE(s);
      auto k = s->DataKey(bg);
      ASSERT_TRUE(k);
      if (c.signInToEnd) {
        exec(*s, "INSERT INTO pending_revokes (base, body, at) VALUES ('https://a.example', ?, 1)",
             {sealCell(*k, "pending_revokes", "1", "body", std::string_view("{}"))});
      }
      for (auto [wanted, key, nobodys] : {std::tuple{c.persons, "/api/v1/me", false},
                                          std::tuple{c.nobodys, "/api/v1/site", true}}) {
        if (!wanted) continue;
        ASSERT_TRUE(s->PutCache(bg, key,
                                Cached{.Status = 200,
                                       .ContentType = "application/json",
                                       .ETag = "",
                                       .Body = bytesOf("{}"),
                                       .At = 0,
                                       .Nobodys = nobodys}));
      }
    }
    secrets->Erase("datakey");
    auto s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Unlock(bg));
    LostFacts first = s->Lost();
    EXPECT_TRUE(first.lost);
    EXPECT_EQ(first.rows, c.rows);
    LostFacts second = s->Lost();
    EXPECT_FALSE(second.lost);
    EXPECT_FALSE(second.rows);
    EXPECT_EQ(count(*s, "pending_revokes"), 0);
    EXPECT_EQ(count(*s, "cache"), 0) << "nobody's answers go too";
  }
}

// What ends with a lost key is recorded before the loss is forgotten: the
// record runs while the rows and the check value are still there, and one
// that fails leaves them for the next settling, which finds the loss again.
// A settling that finds no loss never runs it.
TEST(DataKey, ALostKeyIsRecordedBeforeItIsForgotten) {
  TempDir dir;
  const std::string path = dir.File("velkora.db");
  auto secrets = std::make_shared<FakeSecrets>();
  {
    auto s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    int records = 0;
    s->BeforeForgettingALostKey([&]() -> Result<void> {
      ++records;
      return Ok();
    });
    ASSERT_TRUE(s->Unlock(bg));
    EXPECT_EQ(records, 0) << "a new key is no loss";
    ASSERT_TRUE(s->PutCache(bg, "/api/v1/me",
                            Cached{.Status = 200,
                                   .ContentType = "application/json",
                                   .ETag = "",
                                   .Body = bytesOf("{}"),
                                   .At = 0}));
  }
  secrets->Erase("datakey");
  auto s = mustOpen(path, secrets);
  ASSERT_TRUE(s);
  const std::string check = setting(*s, "seal.check");
  std::vector<std::int64_t> rowsSeen;
  bool refuse = true;
  s->BeforeForgettingALostKey([&]() -> Result<void> {
    // No transaction is open and the rows are still there.
    rowsSeen.push_back(count(*s, "cache"));
    if (refuse) return Fail(Error("the disk takes no change"));
    return Ok();
  });
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(s->Unlock(bg)) << "a loss that could not be recorded was settled";
    EXPECT_FALSE(s->Lost().lost);
    EXPECT_EQ(count(*s, "cache"), 1);
    EXPECT_EQ(setting(*s, "seal.check"), check);
    EXPECT_FALSE(secrets->Entry("datakey")) << "a new key made before the loss was recorded";
  }
  refuse = false;
  ASSERT_TRUE(s->Unlock(bg));
  EXPECT_EQ(rowsSeen, (std::vector<std::int64_t>{1, 1, 1}));
  const LostFacts lost = s->Lost();
  EXPECT_TRUE(lost.lost);
  EXPECT_TRUE(lost.rows);
  EXPECT_EQ(count(*s, "cache"), 0);
  EXPECT_NE(setting(*s, "seal.check"), check);
}

// ---- an older version's plain rows ----

const std::string kMarker = "PLAIN-MARKER-7f3a";

// Fills every sealed table with plain values that carry the marker, the way
// an older version kept them, and leaves seal.version unset.
void fillPlain(Store& s, int copies) {
  std::string big = kMarker + std::string(4000, 'x') + kMarker;
  for (int i = 0; i < copies; ++i) {
    std::string n = std::to_string(i);
    exec(s, "INSERT INTO cache (key, ctype, body, at) VALUES (?, 'text/plain', ?, 1)",
         {"c" + n, big});
  }
  exec(s,
       "INSERT INTO downloads (key, kind, ref_id, version, title, subject_id, session_id, "
       "answers, questions, doc, bytes, at) VALUES "
       "('pack:1', 'pack', 1, 1, ?, 7, 5, 1, 3, ?, 10, 1), "
       "('pack:2', 'pack', 2, 1, '', 7, 6, 0, 3, NULL, 10, 1)",
       {kMarker + " title", kMarker + " doc"});
  exec(s, "INSERT INTO marking_keys VALUES (5, 9, 'single', ?)", {kMarker + " reveal"});
  exec(s, "INSERT INTO given VALUES (5, 9, '', NULL, NULL, 1), (5, 10, ?, 1, ?, 1)",
       {kMarker + " answer", kMarker + " given reveal"});
  exec(s,
       "INSERT INTO outbox (kind, method, path, body, dedupe, next_at, created_at) "
       "VALUES ('answers', 'POST', '/api/x', ?, 'answers:5', 0, 1)",
       {kMarker + " outbox"});
  exec(s, "INSERT INTO theory_questions VALUES (11, 7, 1, 1, ?, 1)", {kMarker + " question"});
  exec(s, "INSERT INTO theory_answers VALUES ('a1', 11, 7, ?, NULL, 1, NULL)", {kMarker + " sent"});
  exec(s, "INSERT INTO videos VALUES (21, ?, 720, 1, 1, '[]', 1, 1)", {kMarker + " video"});
  exec(s, "INSERT INTO pending_revokes (base, body, at) VALUES ('https://a.example', ?, 1)",
       {kMarker + " revoke"});
  exec(s, "INSERT INTO video_positions VALUES (21, ?, 1)", {kMarker + " position"});
}

struct CellCase {
  std::string select;  // row id text and the cell
  std::string table, column;
  std::optional<std::string> plain;
};

const std::vector<CellCase>& cellCases() {
  static const std::vector<CellCase> cases = {
      {"SELECT key, title FROM downloads WHERE key = 'pack:1'", "downloads", "title",
       kMarker + " title"},
      {"SELECT key, doc FROM downloads WHERE key = 'pack:1'", "downloads", "doc", kMarker + " doc"},
      {"SELECT key, title FROM downloads WHERE key = 'pack:2'", "downloads", "title", ""},
      {"SELECT key, doc FROM downloads WHERE key = 'pack:2'", "downloads", "doc", std::nullopt},
      {"SELECT session_id || ':' || question_id, reveal FROM marking_keys", "marking_keys",
       "reveal", kMarker + " reveal"},
      {"SELECT '5:9', answer FROM given WHERE question_id = 9", "given", "answer", ""},
      {"SELECT '5:9', reveal FROM given WHERE question_id = 9", "given", "reveal", std::nullopt},
      {"SELECT '5:10', answer FROM given WHERE question_id = 10", "given", "answer",
       kMarker + " answer"},
      {"SELECT dedupe, body FROM outbox", "outbox", "body", kMarker + " outbox"},
      {"SELECT question_id, body FROM theory_questions", "theory_questions", "body",
       kMarker + " question"},
      {"SELECT id, sent FROM theory_answers", "theory_answers", "sent", kMarker + " sent"},
      {"SELECT id, result FROM theory_answers", "theory_answers", "result", std::nullopt},
      {"SELECT id, title FROM videos", "videos", "title", kMarker + " video"},
      {"SELECT id, body FROM pending_revokes", "pending_revokes", "body", kMarker + " revoke"},
      {"SELECT video_id, body FROM video_positions", "video_positions", "body",
       kMarker + " position"},
  };
  return cases;
}

void expectSealed(Store& s, const seal::Key& key) {
  for (const CellCase& c : cellCases()) {
    SCOPED_TRACE(c.select);
    std::string id;
    std::optional<Bytes> value;
    ASSERT_TRUE(s.Database().QueryRow(bg, c.select, {}, [&](const Row& row) -> Result<void> {
      id = row.Text(0);
      value = row.Blob(1);
      return Ok();
    }));
    if (!c.plain) {
      EXPECT_FALSE(value.has_value());
      continue;
    }
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), c.plain->size() + seal::kOverhead);
    auto opened = openCell(key, c.table, id, c.column, *value);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(textOf(*opened), *c.plain);
  }
  auto blobs =
      QueryInt(s.Database(), bg, "SELECT count(*) FROM downloads WHERE typeof(title) <> 'blob'");
  ASSERT_TRUE(blobs);
  EXPECT_EQ(blobs->value_or(-1), 0);
}

// Some builds of SQLite zero freed pages and some do not; the tests take the
// second kind, where only the compaction removes what was replaced or deleted.
void keepFreedBytes(Store& s) {
  exec(s, "PRAGMA secure_delete = OFF");
}

bool onDisk(const std::string& path, const std::string& what) {
  return fileBytes(path).find(what) != std::string::npos ||
         fileBytes(path + "-wal").find(what) != std::string::npos;
}

// Every sealed cell of the file, for telling whether a settling changed any.
std::vector<std::string> dumpCells(Store& s) {
  std::vector<std::string> out;
  for (const SealedTable& t : allSealedTables(DefaultParts())) {
    for (const std::string& col : t.cols) {
      auto v =
          QueryText(s.Database(), bg,
                    "SELECT group_concat(ifnull(hex(" + col + "), 'NULL'), ',') FROM (SELECT " +
                        col + " FROM " + t.table + " ORDER BY rowid)");
      EXPECT_TRUE(v);
      out.push_back(t.table + "." + col + "=" + (v && *v ? **v : ""));
    }
  }
  return out;
}

TEST(SealingAtRest, OlderPlainRowsAreSealedAndLeaveNoTrace) {
  TempDir dir;
  std::string path = dir.File("velkora.db");
  {
    auto s = mustOpen(path, nullptr);
    ASSERT_TRUE(s);
    fillPlain(*s, 50);
  }
  ASSERT_TRUE(onDisk(path, kMarker));  // the fixture really holds the marker

  auto secrets = std::make_shared<FakeSecrets>();
  auto s = mustOpen(path, secrets);
  ASSERT_TRUE(s);
  keepFreedBytes(*s);
  auto key = s->DataKey(bg);
  ASSERT_TRUE(key) << key.error().Text();
  expectSealed(*s, *key);
  for (int i : {0, 49}) {
    auto body = cell(*s, "SELECT body FROM cache WHERE key = 'c" + std::to_string(i) + "'");
    ASSERT_TRUE(body);
    auto opened = openCell(*key, "cache", "c" + std::to_string(i), "body", *body);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 4000 + 2 * kMarker.size());
  }
  EXPECT_EQ(setting(*s, "seal.version"), "1");
  EXPECT_EQ(setting(*s, "seal.repaired"), "1");
  EXPECT_EQ(setting(*s, "seal.compact"), "");
  EXPECT_FALSE(onDisk(path, kMarker));

  // A second settling (a new start) changes nothing.
  std::vector<std::string> before = dumpCells(*s);
  ASSERT_TRUE(s->Close());
  s.reset();
  auto again = mustOpen(path, secrets);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->DataKey(bg));
  EXPECT_EQ(dumpCells(*again), before);
  EXPECT_FALSE(again->Lost().lost);
}

TEST(SealingAtRest, FailedPassRollsBackWhole) {
  TempDir dir;
  std::string path = dir.File("velkora.db");
  {
    auto s = mustOpen(path, nullptr);
    ASSERT_TRUE(s);
    fillPlain(*s, 2);
  }
  auto secrets = std::make_shared<FakeSecrets>();
  secrets->failSet = Error("locked");
  auto s = mustOpen(path, secrets);
  ASSERT_TRUE(s);
  auto key = s->DataKey(bg);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "sealing what an older version kept: the keychain: locked");
  EXPECT_EQ(setting(*s, "seal.version"), "");
  auto title = cell(*s, "SELECT title FROM downloads WHERE key = 'pack:1'");
  ASSERT_TRUE(title);
  EXPECT_EQ(textOf(*title), kMarker + " title");

  secrets->failSet.reset();
  auto later = s->DataKey(bg);
  ASSERT_TRUE(later) << later.error().Text();
  expectSealed(*s, *later);
}

TEST(SealingAtRest, MemoryOnlyKeychainLeavesOlderRowsForADurableOne) {
  TempDir dir;
  std::string path = dir.File("velkora.db");
  {
    auto s = mustOpen(path, nullptr);
    ASSERT_TRUE(s);
    fillPlain(*s, 1);
  }
  {
    auto s = mustOpen(path, std::make_shared<FakeSecrets>(false));
    ASSERT_TRUE(s);
    auto key = s->DataKey(bg);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text().rfind("no keychain answered: ", 0), 0u) << key.error().Text();
    EXPECT_EQ(setting(*s, "seal.version"), "");
    auto title = cell(*s, "SELECT title FROM downloads WHERE key = 'pack:1'");
    ASSERT_TRUE(title);
    EXPECT_EQ(textOf(*title), kMarker + " title");
  }
  // The next start with a credential store that keeps the key seals them all.
  auto durable = std::make_shared<FakeSecrets>(true);
  auto s = mustOpen(path, durable);
  ASSERT_TRUE(s);
  auto key = s->DataKey(bg);
  ASSERT_TRUE(key) << key.error().Text();
  expectSealed(*s, *key);
  EXPECT_FALSE(s->Lost().lost);

  // A memory-only credential store over an empty older file has nothing to lose.
  TempDir other;
  auto empty = mustOpen(other.File("velkora.db"), std::make_shared<FakeSecrets>(false));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->DataKey(bg));
  EXPECT_EQ(setting(*empty, "seal.memory"), "1");
}

// Holds a read transaction on the file from a second connection, which keeps
// the write-ahead log from being emptied.
struct Reader {
  explicit Reader(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN; SELECT count(*) FROM settings;", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~Reader() { sqlite3_close(db); }
  void end() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  sqlite3* db = nullptr;
};

// Keeps every record written to it.
class Lines final : public logging::Sink {
 public:
  void Write(std::string_view record) override {
    std::scoped_lock lock(mu_);
    text_ += record;
  }
  std::string Text() {
    std::scoped_lock lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(SealingAtRest, FailedCompactionIsOwedAndPaidAtTheNextStart) {
  TempDir dir;
  std::string path = dir.File("velkora.db");
  {
    auto s = mustOpen(path, nullptr);
    ASSERT_TRUE(s);
    fillPlain(*s, 20);
  }
  auto secrets = std::make_shared<FakeSecrets>();
  {
    auto lines = std::make_shared<Lines>();
    Store::Options opts;
    opts.log =
        std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{lines});
    auto opened = Store::Open(path, secrets, opts);
    ASSERT_TRUE(opened);
    auto& s = *opened;
    keepFreedBytes(*s);
    Reader reader(path);
    auto key = s->DataKey(bg);  // the log cannot be emptied: the compaction fails
    ASSERT_TRUE(key) << key.error().Text();
    expectSealed(*s, *key);
    EXPECT_EQ(setting(*s, "seal.compact"), "1");
    EXPECT_NE(lines->Text().find("level=WARN msg=\"the database could not be compacted"),
              std::string::npos)
        << lines->Text();
    reader.end();
  }
  auto s = mustOpen(path, secrets);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->DataKey(bg));
  EXPECT_EQ(setting(*s, "seal.compact"), "");
  EXPECT_FALSE(onDisk(path, kMarker));
}

// ---- wipes ----

// The sign-ins to end as a list of "id base refresh access", in id order.
std::vector<std::string> revokeLines(Store& s) {
  auto rows = s.Revokes(bg);
  EXPECT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> out;
  if (rows) {
    for (const Revoke& r : *rows) {
      out.push_back(Sprintf("%d %s %s %s", r.ID, r.Base, r.Refresh, r.Access));
    }
  }
  return out;
}

void addRevokes(Store& s, int n) {
  for (int i = 1; i <= n; ++i) {
    const std::string k = std::to_string(i);
    ASSERT_TRUE(s.AddRevoke(bg, Revoke{.ID = 0,
                                       .Base = "https://b" + k + ".example",
                                       .Refresh = "refresh-" + k,
                                       .Access = "access-" + k}));
  }
}

TEST(Wipe, ForgetsTheKeyAndEveryKeptRowButTheSignInsToEnd) {
  const auto row = [&](bool durable) {
    SCOPED_TRACE(durable ? "durable" : "memory only");
    TempDir dir;
    std::string path = dir.File("velkora.db");
    auto secrets = std::make_shared<FakeSecrets>(durable);
    // A memory-only keychain seals the older rows only with a key it holds.
    if (!durable) secrets->Put("datakey", newKeyText());
    auto s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    fillPlain(*s, 3);  // sealed by the first settling, so that every table holds a row
    keepFreedBytes(*s);
    exec(*s, "INSERT INTO download_subjects VALUES ('pack:1', 7, 3)");
    auto old = s->DataKey(bg);
    ASSERT_TRUE(old);
    for (auto [k, v] : {std::pair{"person.a", "1"}, std::pair{"PERSON.b", "1"},
                        std::pair{"school", "s"}, std::pair{"seal.videos", "1"}}) {
      ASSERT_TRUE(s->SetSetting(bg, k, v));
    }
    // The older version's sign-in (row 1) holds no tokens; rows 2 to 4 do, and
    // the deletion of row 3 leaves a gap that the wipe must not close.
    exec(*s, "DELETE FROM pending_revokes WHERE id = 1");
    addRevokes(*s, 3);
    ASSERT_TRUE(s->DeleteRevoke(bg, 3, "refresh-2").value_or(false));
    const std::vector<std::string> kept = {"2 https://b1.example refresh-1 access-1",
                                           "4 https://b3.example refresh-3 access-3"};
    ASSERT_EQ(revokeLines(*s), kept);
    auto at = QueryText(s->Database(), bg, "SELECT group_concat(at) FROM pending_revokes");
    ASSERT_TRUE(at);

    ASSERT_TRUE(s->Wipe(bg));
    // The new key is the entry, and the only one.
    auto entry = secrets->Entry("datakey");
    ASSERT_TRUE(entry);
    const seal::Key fresh = mustParse(*entry);
    EXPECT_FALSE(sameKey(fresh, *old));
    EXPECT_FALSE(secrets->Entry("datakey.next"));
    for (const char* t :
         {"cache", "downloads", "marking_keys", "given", "outbox", "download_subjects",
          "theory_questions", "theory_answers", "videos", "video_positions"}) {
      EXPECT_EQ(count(*s, t), 0) << t;
    }
    EXPECT_EQ(setting(*s, "person.a"), "");
    EXPECT_EQ(setting(*s, "PERSON.b"), "");
    EXPECT_EQ(setting(*s, "school"), "s");
    EXPECT_EQ(setting(*s, "seal.videos"), "1");
    EXPECT_EQ(setting(*s, "seal.version"), "1");
    EXPECT_EQ(setting(*s, "schema.quenlo"), "1");
    EXPECT_EQ(setting(*s, "seal.memory"), durable ? "" : "1");
    EXPECT_EQ(setting(*s, "seal.wiping"), "");
    EXPECT_EQ(setting(*s, "seal.compact"), "");
    auto check = text::Base64Decode(setting(*s, "seal.check"));
    ASSERT_TRUE(check);
    EXPECT_TRUE(fresh.Open("seal.check", *check));
    EXPECT_FALSE(onDisk(path, kMarker));

    // The same rows, bodies sealed under the new key alone, base and time as
    // they were.
    EXPECT_EQ(revokeLines(*s), kept);
    for (const char* id : {"2", "4"}) {
      auto body = cell(*s, std::string("SELECT body FROM pending_revokes WHERE id = ") + id);
      ASSERT_TRUE(body);
      EXPECT_TRUE(openCell(fresh, "pending_revokes", id, "body", *body)) << id;
      EXPECT_FALSE(openCell(*old, "pending_revokes", id, "body", *body)) << id;
    }
    EXPECT_EQ(QueryText(s->Database(), bg, "SELECT group_concat(at) FROM pending_revokes")
                  .value_or(std::nullopt),
              *at);
    auto now = s->DataKey(bg);
    ASSERT_TRUE(now);
    EXPECT_TRUE(sameKey(*now, fresh));
    LostFacts lost = s->Lost();
    EXPECT_FALSE(lost.lost);
    EXPECT_FALSE(lost.rows);

    // Ids are still never given out again, and deletion by id finds its row.
    addRevokes(*s, 1);
    ASSERT_TRUE(s->DeleteRevoke(bg, 2, "refresh-1").value_or(false));
    EXPECT_EQ(revokeLines(*s),
              (std::vector<std::string>{"4 https://b3.example refresh-3 access-3",
                                        "5 https://b1.example refresh-1 access-1"}));
  };
  for (bool durable : {true, false}) row(durable);
}

TEST(Wipe, WhetherAnythingOfAPersonIsKept) {
  TempDir dir;
  auto s = mustOpen(dir.File("velkora.db"), std::make_shared<FakeSecrets>());
  ASSERT_TRUE(s);
  auto holds = [&] {
    auto any = s->HoldsAnything(bg);
    EXPECT_TRUE(any) << any.error().Text();
    return any && *any;
  };
  EXPECT_FALSE(holds());
  // The school, a sign-in still to be ended and answers kept for nobody are
  // nobody's things.
  ASSERT_TRUE(s->SetSetting(bg, "school", "s"));
  ASSERT_TRUE(s->AddRevoke(bg, Revoke{.ID = 0, .Base = "b", .Refresh = "r", .Access = "a"}));
  const auto keepAnswer = [&](const std::string& key, bool nobodys) {
    ASSERT_TRUE(s->PutCache(bg, key,
                            Cached{.Status = 200,
                                   .ContentType = "application/json",
                                   .ETag = "",
                                   .Body = bytesOf("{}"),
                                   .At = 0,
                                   .Nobodys = nobodys}));
  };
  keepAnswer("/api/v1/site", true);
  EXPECT_FALSE(holds());

  const std::vector<std::pair<std::string, std::function<void()>>> kept = {
      {"a person's setting", [&] { ASSERT_TRUE(s->SetSetting(bg, "person.a", "1")); }},
      {"a person's answer beside nobody's",
       [&] {
         keepAnswer("/api/v1/site", true);
         keepAnswer("/api/v1/me", false);
       }},
      {"nobody's answer made a person's",
       [&] {
         keepAnswer("/api/v1/site", true);
         keepAnswer("/api/v1/site", false);
       }},
      {"one table's row",
       [&] { exec(*s, "INSERT INTO download_subjects VALUES ('pack:1', 7, 3)"); }},
      {"every table's rows", [&] { fillPlain(*s, 1); }},
  };
  for (const auto& [name, keep] : kept) {
    SCOPED_TRACE(name);
    keep();
    EXPECT_TRUE(holds());
    ASSERT_TRUE(s->Wipe(bg));
    EXPECT_FALSE(holds());
  }
}

// A wipe whose transaction fails: the next settling, in the same process or
// at the next start, finishes it from the key it kept, with nothing lost and
// nothing reported as a loss.
TEST(Wipe, CutShortIsFinishedByTheNextSettling) {
  const auto row = [&](bool restart) {
    SCOPED_TRACE(restart ? "the next start" : "the same process");
    TempDir dir;
    std::string path = dir.File("velkora.db");
    auto secrets = std::make_shared<FakeSecrets>();
    auto s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    auto old = s->DataKey(bg);
    ASSERT_TRUE(old);
    putCacheRow(*s, "k", sealCell(*old, "cache", "k", "body", std::string_view("kept")));
    ASSERT_TRUE(s->SetSetting(bg, "person.a", "1"));
    addRevokes(*s, 2);
    const std::vector<std::string> kept = revokeLines(*s);
    ASSERT_EQ(kept.size(), 2u);

    exec(*s,
         "CREATE TRIGGER refuse_wipe BEFORE DELETE ON cache "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto w = s->Wipe(bg);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().Text().find("refused"), std::string::npos) << w.error().Text();
    EXPECT_EQ(setting(*s, "seal.wiping"), "1");
    auto next = secrets->Entry("datakey.next");
    ASSERT_TRUE(next);
    EXPECT_FALSE(sameKey(mustParse(*next), *old));
    EXPECT_EQ(count(*s, "cache"), 1);
    // Nothing reads the person's row meanwhile: every read settles first, and
    // the settling finishes the wipe or fails.
    auto read = s->Cache(bg, "k");
    EXPECT_FALSE(read && read->has_value());

    exec(*s, "DROP TRIGGER refuse_wipe");
    if (restart) {
      ASSERT_TRUE(s->Close());
      s = mustOpen(path, secrets);
      ASSERT_TRUE(s);
    }
    EXPECT_EQ(revokeLines(*s), kept);
    EXPECT_EQ(count(*s, "cache"), 0);
    EXPECT_EQ(setting(*s, "person.a"), "");
    EXPECT_EQ(setting(*s, "seal.wiping"), "");
    EXPECT_EQ(setting(*s, "seal.compact"), "");
    EXPECT_EQ(secrets->Entry("datakey"), next);
    EXPECT_FALSE(secrets->Entry("datakey.next"));
    LostFacts lost = s->Lost();
    EXPECT_FALSE(lost.lost);
    EXPECT_FALSE(lost.rows);
  };
  for (bool restart : {false, true}) row(restart);
}

// A credential store whose Set or Delete fails for the entries named.
class PickySecrets final : public Secrets {
 public:
  Result<void> Delete(std::string_view name) override {
    if (failDelete.contains(std::string(name))) return Fail(refused);
    return inner.Delete(name);
  }
  Result<std::string> Get(std::string_view name) override {
    if (failGet) return Fail(refused);
    return inner.Get(name);
  }
  Result<void> Set(std::string_view name, std::string_view value) override {
    if (failSet.contains(std::string(name))) return Fail(refused);
    return inner.Set(name, value);
  }
  void Heal() {
    failSet.clear();
    failDelete.clear();
    failGet = false;
  }

  const Error refused{"refused"};
  FakeSecrets inner;
  std::set<std::string> failSet, failDelete;
  bool failGet = false;
};

// A keychain that fails at one step of a wipe: the person's rows go all the
// same, no sign-in to end is lost, and once the keychain answers again the
// store settles on the key the wipe got to.
TEST(Wipe, AKeychainFailureLosesNoSignInToEnd) {
  struct Case {
    std::string name;
    std::function<void(PickySecrets&)> fail;
    bool settled;            // whether the store's key was settled before the wipe
    std::string error;       // the wipe's error; empty when it succeeds
    bool readableMeanwhile;  // the sign-ins, before the keychain heals
    bool renewed;            // whether the data key is a new one in the end
  };
  const std::vector<Case> cases = {
      {"the next key is refused", [](PickySecrets& p) { p.failSet = {"datakey.next"}; }, true,
       "the data key was not renewed: the keychain: refused", true, false},
      // The new key is current once the commit is in: the run goes on with it.
      {"the promotion is refused", [](PickySecrets& p) { p.failSet = {"datakey"}; }, true,
       "the renewed data key stays under its next entry until the keychain takes it: the "
       "keychain: refused",
       true, true},
      {"the next entry is not deleted", [](PickySecrets& p) { p.failDelete = {"datakey.next"}; },
       true, "the data key's next entry could not be deleted: refused", true, true},
      {"the key is out of reach", [](PickySecrets& p) { p.failGet = true; }, false,
       "the sign-ins to end stay sealed under the data key, which is out of reach: the keychain: "
       "refused",
       false, false},
  };
  const auto row = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("velkora.db");
    auto secrets = std::make_shared<PickySecrets>();
    auto s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    auto old = s->DataKey(bg);
    ASSERT_TRUE(old);
    putCacheRow(*s, "k", sealCell(*old, "cache", "k", "body", std::string_view("kept")));
    ASSERT_TRUE(s->SetSetting(bg, "person.a", "1"));
    addRevokes(*s, 2);
    const std::vector<std::string> kept = revokeLines(*s);
    ASSERT_EQ(kept.size(), 2u);
    if (!c.settled) {
      ASSERT_TRUE(s->Close());
      s = mustOpen(path, secrets);
      ASSERT_TRUE(s);
    }

    c.fail(*secrets);
    auto w = s->Wipe(bg);
    if (c.error.empty()) {
      EXPECT_TRUE(w) << w.error().Text();
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Text(), c.error);
    }
    EXPECT_EQ(count(*s, "cache"), 0);
    EXPECT_EQ(setting(*s, "person.a"), "");
    EXPECT_EQ(count(*s, "pending_revokes"), 2);
    auto meanwhile = s->Revokes(bg);
    EXPECT_EQ(meanwhile.has_value(), c.readableMeanwhile);

    secrets->Heal();
    EXPECT_EQ(revokeLines(*s), kept);
    ASSERT_TRUE(s->Close());
    s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    EXPECT_EQ(revokeLines(*s), kept);
    auto now = s->DataKey(bg);
    ASSERT_TRUE(now);
    EXPECT_EQ(sameKey(*now, *old), !c.renewed);
    auto entry = secrets->inner.Entry("datakey");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(sameKey(*now, mustParse(*entry)));
    EXPECT_FALSE(secrets->inner.Entry("datakey.next"));
    EXPECT_EQ(setting(*s, "seal.wiping"), "");
    EXPECT_FALSE(s->Lost().lost);
    auto holds = s->HoldsAnything(bg);
    ASSERT_TRUE(holds);
    EXPECT_FALSE(*holds);
  };
  for (const Case& c : cases) row(c);
}

// A next key that no wipe of this file's left (another file's, or one left
// behind after its promotion) is deleted and wipes nothing.
TEST(Wipe, ANextKeyOfNoWipeOfThisFileWipesNothing) {
  const auto row = [&](bool sameAsCurrent) {
    SCOPED_TRACE(sameAsCurrent ? "the current key" : "another key");
    TempDir dir;
    std::string path = dir.File("velkora.db");
    auto secrets = std::make_shared<FakeSecrets>();
    {
      auto s = mustOpen(path, secrets);
      ASSERT_TRUE(s);
      auto key = s->DataKey(bg);
      ASSERT_TRUE(key);
      putCacheRow(*s, "k", sealCell(*key, "cache", "k", "body", std::string_view("kept")));
      addRevokes(*s, 1);
    }
    const std::string current = *secrets->Entry("datakey");
    secrets->Put("datakey.next", sameAsCurrent ? current : newKeyText());
    auto s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    auto cached = s->Cache(bg, "k");
    ASSERT_TRUE(cached) << cached.error().Text();
    EXPECT_TRUE(cached->has_value());
    EXPECT_EQ(revokeLines(*s).size(), 1u);
    EXPECT_EQ(secrets->Entry("datakey"), current);
    EXPECT_FALSE(secrets->Entry("datakey.next"));
    EXPECT_FALSE(s->Lost().lost);
  };
  for (bool sameAsCurrent : {false, true}) row(sameAsCurrent);
}

TEST(Wipe, FailedCompactionStillReportsTheLoss) {
  TempDir dir;
  std::string path = dir.File("velkora.db");
  auto secrets = std::make_shared<FakeSecrets>();
  {
    auto s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    auto key = s->DataKey(bg);
    ASSERT_TRUE(key);
    putCacheRow(*s, "k", sealCell(*key, "cache", "k", "body", std::string_view("kept")));
  }
  secrets->Erase("datakey");
  auto s = mustOpen(path, secrets);
  ASSERT_TRUE(s);
  {
    Reader reader(path);
    ASSERT_TRUE(s->Unlock(bg));
    reader.end();
  }
  LostFacts lost = s->Lost();
  EXPECT_TRUE(lost.lost);
  EXPECT_TRUE(lost.rows);
  EXPECT_EQ(count(*s, "cache"), 0);
  EXPECT_EQ(setting(*s, "seal.compact"), "1");
  ASSERT_TRUE(s->Close());
  s.reset();

  auto again = mustOpen(path, secrets);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Unlock(bg));
  EXPECT_EQ(setting(*again, "seal.compact"), "");
  EXPECT_FALSE(again->Lost().lost);
}

// ---- wipes that do not go through ----

// Takes every free byte of the disk that holds `path`, and gives them back.
class Filler {
 public:
  explicit Filler(std::string path) : path_(std::move(path)) {}
  ~Filler() { Free(); }
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;

  // Whether the disk is full now.
  bool Fill() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> chunk(64 * 1024, 'f');
    bool full = false;
    for (;;) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) {
        full = errno == ENOSPC;
        break;
      }
    }
    ::close(fd);
    return full;
  }
  void Free() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

// The person's own page as the store keeps it.
Cached mePage(std::string_view body) {
  return Cached{
      .Status = 200, .ContentType = "application/json", .ETag = "", .Body = bytesOf(body), .At = 0};
}

// A person's things on each road that a wipe must close: a kept page, a
// given answer, a viewing position, a request waiting in the outbox, a
// person's setting; and two sign-ins to end, which outlive the wipe.
void keepAPerson(Store& s) {
  ASSERT_TRUE(s.PutCache(bg, "/api/v1/me", mePage(R"({"name":"Ada"})")));
  ASSERT_TRUE(s.PutGiven(
      bg, 900, Given{.QuestionID = 101, .Answer = "words of A", .Correct = {}, .Reveal = ""}));
  ASSERT_TRUE(s.PutVideoPosition(bg, VideoPosition{.VideoID = 12, .Body = "{}", .ClientAt = 1}));
  auto key = s.DataKey(bg);
  ASSERT_TRUE(key);
  exec(s,
       "INSERT INTO outbox (kind, method, path, body, dedupe, next_at, created_at) "
       "VALUES ('answers', 'POST', '/api/v1/answers', ?, 'answers:900', 0, 1)",
       {key->Seal(OutboxAD("answers:900"), bytesOf(R"({"answer":"words of A"})"))});
  ASSERT_TRUE(s.SetSetting(bg, "person.name", "Ada"));
  addRevokes(s, 2);
}

const char* const kPersonTables[] = {
    "cache",  "downloads",         "marking_keys",     "given",
    "outbox", "download_subjects", "theory_questions", "theory_answers",
    "videos", "video_positions"};

// The error of an operation, or none when it succeeded.
template <class R>
std::optional<Error> errorOf(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// While the wipe is owed, every road to the person's things is closed with
// the same clear error, which says why.
void expectClosed(Store& s, const Store::WriteKey& before) {
  const std::vector<std::pair<std::string, std::function<std::optional<Error>()>>> roads = {
      {"the key", [&] { return errorOf(s.DataKey(bg)); }},
      {"unlocking", [&] { return errorOf(s.Unlock(bg)); }},
      {"a key to write", [&] { return errorOf(s.KeyToWrite(bg)); }},
      {"the kept page", [&] { return errorOf(s.Cache(bg, "/api/v1/me")); }},
      {"the given answers", [&] { return errorOf(s.GivenIn(bg, 900)); }},
      {"the sign-ins to end", [&] { return errorOf(s.Revokes(bg)); }},
      {"a new sign-in to end",
       [&] {
         return errorOf(s.AddRevoke(
             bg, Revoke{.ID = 0, .Base = "https://b.example", .Refresh = "r", .Access = "a"}));
       }},
  };
  for (const auto& [name, road] : roads) {
    SCOPED_TRACE(name);
    auto err = road();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(errWipeOwed)) << err->Text();
    EXPECT_EQ(err->Text(), "the last person's things are not forgotten yet: the disk is full");
  }
  // A write that took the key before the wipe, and an outbox request read
  // under it, are stale.
  auto stale = s.StillCurrent(before);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(errStaleKey));
  // What needs no key still answers: the rows are there, and count as
  // somebody's things.
  auto holds = s.HoldsAnything(bg);
  ASSERT_TRUE(holds) << holds.error().Text();
  EXPECT_TRUE(*holds);
  EXPECT_EQ(count(s, "cache"), 1);
  EXPECT_EQ(count(s, "outbox"), 1);
  EXPECT_TRUE(s.WipeOwed());
}

// After an owed wipe went through: the same end as a wipe that went through
// at once.
void expectWiped(Store& s, FakeSecrets& secrets, const seal::Key& old,
                 const std::vector<std::string>& kept) {
  EXPECT_FALSE(s.WipeOwed());
  for (const char* t : kPersonTables) EXPECT_EQ(count(s, t), 0) << t;
  EXPECT_EQ(setting(s, "person.name"), "");
  EXPECT_EQ(setting(s, "seal.wiping"), "");
  auto holds = s.HoldsAnything(bg);
  ASSERT_TRUE(holds);
  EXPECT_FALSE(*holds);
  EXPECT_EQ(revokeLines(s), kept);
  auto key = s.DataKey(bg);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_FALSE(sameKey(*key, old));
  auto entry = secrets.Entry("datakey");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(sameKey(*key, mustParse(*entry)));
  EXPECT_FALSE(secrets.Entry("datakey.next"));
  EXPECT_FALSE(s.Lost().lost);

  // And it goes on working.
  ASSERT_TRUE(s.PutCache(bg, "/api/v1/me", mePage(R"({"name":"Bo"})")));
  auto me = s.Cache(bg, "/api/v1/me");
  ASSERT_TRUE(me && me->has_value());
  EXPECT_EQ(textOf((*me)->Body), R"({"name":"Bo"})");
  ASSERT_TRUE(s.AddRevoke(
      bg, Revoke{.ID = 0, .Base = "https://c.example", .Refresh = "r3", .Access = "a3"}));
  std::vector<std::string> more = kept;
  more.push_back("3 https://c.example r3 a3");
  EXPECT_EQ(revokeLines(s), more);
}

// The disk of the store's file fills, before the wipe or once the wipe has
// begun: the wipe fails closed, nothing of the person is read, written or
// sent, and once the disk takes writes again the owed wipe goes to its end
// (at the next settling, at FinishWipe, or, when its mark is in the file, at
// the next start).
TEST(Wipe, AFileThatRefusesWritesLeavesNothingOfThePersonReadable) {
  if (!testsupport::SmallDisk(64 * 1024).Mounted()) {
    GTEST_SKIP() << "no tmpfs could be mounted here (needs root)";
  }
  struct Case {
    std::string fillAt;    // "wipe": before the wipe begins; else the wipe's step
    std::string finishBy;  // "a read", "FinishWipe" or "a new start"
  };
  const std::vector<Case> cases = {
      {"wipe", "a read"},         {"wipe", "FinishWipe"},    {"marked", "a read"},
      {"next-key", "FinishWipe"}, {"marked", "a new start"}, {"wipe", "Settle"},
      {"next-key", "Settle"},
  };
  const auto row = [&](const Case& c) {
    SCOPED_TRACE("the disk fills at " + c.fillAt + ", the wipe is finished by " + c.finishBy);
    testsupport::SmallDisk disk(4 << 20);
    ASSERT_TRUE(disk.Mounted());
    Filler filler(disk.File("filler"));
    const std::string path = disk.File("velkora.db");
    auto secrets = std::make_shared<FakeSecrets>();
    bool armed = false;
    Store::Options options;
    options.onStep = [&](std::string_view step) {
      if (!armed || step != c.fillAt) return;
      armed = false;
      EXPECT_TRUE(filler.Fill());
    };
    auto opened = Store::Open(path, secrets, options);
    ASSERT_TRUE(opened) << opened.error().Text();
    std::unique_ptr<Store> s = std::move(*opened);
    auto old = s->DataKey(bg);
    ASSERT_TRUE(old);
    keepAPerson(*s);
    const std::vector<std::string> kept = revokeLines(*s);
    ASSERT_EQ(kept.size(), 2u);
    auto before = s->KeyToWrite(bg);
    ASSERT_TRUE(before);

    if (c.fillAt == "wipe") {
      ASSERT_TRUE(filler.Fill());
    } else {
      armed = true;
    }
    auto w = s->Wipe(bg);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(errWipeOwed)) << w.error().Text();
    EXPECT_NE(w.error().Text().find("the last person's things are not forgotten yet: "),
              std::string::npos)
        << w.error().Text();
    const std::optional<std::string> nextKept = secrets->Entry("datakey.next");
    expectClosed(*s, *before);
    // Tried again and refused again while the disk is full.
    auto still = s->FinishWipe(bg);
    ASSERT_FALSE(still);
    EXPECT_TRUE(still.error().Is(errWipeOwed));
    expectClosed(*s, *before);
    auto settled = s->Settle(bg);
    ASSERT_FALSE(settled);
    EXPECT_TRUE(settled.error().Is(errWipeOwed)) << settled.error().Text();
    expectClosed(*s, *before);

    if (c.finishBy == "a new start") {
      (void)s->Close();
      s.reset();
      filler.Free();
      s = mustOpen(path, secrets);
      ASSERT_TRUE(s);
    } else {
      filler.Free();
      if (c.finishBy == "FinishWipe") {
        auto f = s->FinishWipe(bg);
        ASSERT_TRUE(f) << f.error().Text();
      } else if (c.finishBy == "Settle") {
        auto f = s->Settle(bg);
        ASSERT_TRUE(f) << f.error().Text();
        EXPECT_FALSE(s->WipeOwed());
      }
    }
    // A read settles the key, which finishes the wipe first.
    auto me = s->Cache(bg, "/api/v1/me");
    ASSERT_TRUE(me) << me.error().Text();
    EXPECT_FALSE(me->has_value());
    // The wipe went on with the next key it had kept.
    if (nextKept) {
      EXPECT_EQ(secrets->Entry("datakey"), nextKept);
    }
    expectWiped(*s, *secrets, *old, kept);
    EXPECT_FALSE(s->StillCurrent(*before));
    ASSERT_TRUE(s->Close());
  };
  for (const Case& c : cases) row(c);
}

// The branch with no key to renew (a memory-only keychain over a store whose
// key is out of reach): a deletion that the full disk refuses is owed too,
// and goes through once the disk takes writes; the sign-ins to end stay for
// the key that sealed them, which a start with the keychain back opens.
TEST(Wipe, WithTheKeyOutOfReachAFailedDeletionIsOwedToo) {
  if (!testsupport::SmallDisk(64 * 1024).Mounted()) {
    GTEST_SKIP() << "no tmpfs could be mounted here (needs root)";
  }
  for (const std::string_view finishBy : {"a read", "FinishWipe"}) {
    SCOPED_TRACE(Sprintf("finished by %s", finishBy));
    testsupport::SmallDisk disk(4 << 20);
    ASSERT_TRUE(disk.Mounted());
    Filler filler(disk.File("filler"));
    const std::string path = disk.File("velkora.db");
    auto durable = std::make_shared<FakeSecrets>();
    std::vector<std::string> kept;
    {
      auto s = mustOpen(path, durable);
      ASSERT_TRUE(s);
      keepAPerson(*s);
      kept = revokeLines(*s);
      ASSERT_TRUE(s->Close());
    }
    auto memory = std::make_shared<FakeSecrets>(false);
    auto s = mustOpen(path, memory);
    ASSERT_TRUE(s);
    auto reach = s->DataKey(bg);
    ASSERT_FALSE(reach);
    ASSERT_TRUE(reach.error().Is(errKeyOutOfReach));

    ASSERT_TRUE(filler.Fill());
    auto w = s->Wipe(bg);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(errWipeOwed)) << w.error().Text();
    EXPECT_TRUE(s->WipeOwed());
    for (auto err : {errorOf(s->DataKey(bg)), errorOf(s->Cache(bg, "/api/v1/me"))}) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->Is(errWipeOwed)) << err->Text();
    }
    auto holds = s->HoldsAnything(bg);
    ASSERT_TRUE(holds);
    EXPECT_TRUE(*holds);

    filler.Free();
    if (finishBy == "FinishWipe") {
      auto f = s->FinishWipe(bg);
      ASSERT_TRUE(f) << f.error().Text();
    } else {
      // The read goes no further than the key, which stays out of reach.
      auto read = s->Cache(bg, "/api/v1/me");
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().Is(errKeyOutOfReach)) << read.error().Text();
      EXPECT_FALSE(read.error().Is(errWipeOwed));
    }
    EXPECT_FALSE(s->WipeOwed());
    holds = s->HoldsAnything(bg);
    ASSERT_TRUE(holds);
    EXPECT_FALSE(*holds);
    for (const char* t : kPersonTables) EXPECT_EQ(count(*s, t), 0) << t;
    EXPECT_EQ(count(*s, "pending_revokes"), 2);
    ASSERT_TRUE(s->Close());

    // The next start reaches the keychain again: the sign-ins open, and
    // nothing of the person is there.
    s = mustOpen(path, durable);
    ASSERT_TRUE(s);
    EXPECT_EQ(revokeLines(*s), kept);
    auto me = s->Cache(bg, "/api/v1/me");
    ASSERT_TRUE(me) << me.error().Text();
    EXPECT_FALSE(me->has_value());
    ASSERT_TRUE(s->Close());
  }
}

// The keychain refuses the promotion of the wipe's new key, after the commit
// that made it current: the run goes on with it, the next entry keeps it for
// the next start, and Settle, a wipe or a new start promotes it once the
// keychain takes writes again (a settling on the request path never does).
// The refusal is logged once.
TEST(Wipe, ARefusedPromotionKeepsTheNewKeyInUse) {
  enum class Then { ALaterSettling, AWipeMeanwhile, ANewStart };
  struct Case {
    std::string name;
    Then then;
  };
  const std::vector<Case> cases = {
      {"a later settling", Then::ALaterSettling},
      {"a wipe while it is refused, then a later settling", Then::AWipeMeanwhile},
      {"a new start", Then::ANewStart},
  };
  const auto row = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("velkora.db");
    const std::string service = "velkora-test";
    auto backend = std::make_shared<keychain::FakeBackend>();
    auto secretsOf = [&] {
      return SecretsFrom(keychain::Keychain::Open(service, backend), keychain::ErrNotFound);
    };
    const Error locked("the keyring is locked");
    bool refuse = false;
    auto lines = std::make_shared<Lines>();
    Store::Options options;
    options.log =
        std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{lines});
    options.onStep = [&](std::string_view step) {
      if (refuse && step == "committed") backend->FailAll(locked);
    };
    auto clock = std::make_shared<FakeClock>();
    auto opened = Store::Open(path, secretsOf(), options);
    ASSERT_TRUE(opened) << opened.error().Text();
    std::unique_ptr<Store> s = std::move(*opened);
    s->SetClock(clock);
    auto old = s->DataKey(bg);
    ASSERT_TRUE(old);
    keepAPerson(*s);
    const std::vector<std::string> kept = revokeLines(*s);
    const std::optional<std::string> oldEntry = backend->Stored(service + ":datakey");
    ASSERT_TRUE(oldEntry);

    refuse = true;
    auto w = s->Wipe(bg);
    refuse = false;
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(),
              "the renewed data key stays under its next entry until the keychain takes it: the "
              "keychain: the keyring is locked");
    EXPECT_FALSE(w.error().Is(errWipeOwed));
    EXPECT_FALSE(s->WipeOwed());
    const std::optional<std::string> next = backend->Stored(service + ":datakey.next");
    ASSERT_TRUE(next);
    EXPECT_EQ(backend->Stored(service + ":datakey"), oldEntry);

    // The run goes on with the new key: the rows are gone, the sign-ins open
    // under it, and new things are kept and read under it.
    for (const char* t : kPersonTables) EXPECT_EQ(count(*s, t), 0) << t;
    EXPECT_EQ(revokeLines(*s), kept);
    auto key = s->DataKey(bg);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_TRUE(sameKey(*key, mustParse(*next)));
    ASSERT_TRUE(s->PutCache(bg, "/api/v1/after",
                            Cached{.Status = 200,
                                   .ContentType = "application/json",
                                   .ETag = "",
                                   .Body = bytesOf("[]"),
                                   .At = 0}));
    auto after = s->Cache(bg, "/api/v1/after");
    ASSERT_TRUE(after && after->has_value()) << (after ? "" : after.error().Text());
    // Tried again later (off the request path), refused again, and not
    // logged again.
    clock->Advance(std::chrono::minutes(5));
    ASSERT_TRUE(s->Settle(bg));
    EXPECT_EQ(backend->Stored(service + ":datakey"), oldEntry);

    if (c.then == Then::AWipeMeanwhile) {
      // The wipe deletes the new things, but keeps the key that is not the
      // keychain's entry yet where it is: a new next key would take its
      // only place.
      auto again = s->Wipe(bg);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(),
                "the data key was not renewed: the keychain has not taken the last renewed key as "
                "its entry yet");
      EXPECT_FALSE(s->WipeOwed());
      EXPECT_EQ(count(*s, "cache"), 0);
      EXPECT_EQ(backend->Stored(service + ":datakey.next"), next);
      EXPECT_EQ(revokeLines(*s), kept);
    }
    const std::string log = lines->Text();
    std::size_t said = 0;
    for (std::size_t at = log.find("did not take the renewed data key"); at != std::string::npos;
         at = log.find("did not take the renewed data key", at + 1)) {
      ++said;
    }
    EXPECT_EQ(said, 1u) << log;

    backend->FailAll(std::nullopt);
    if (c.then == Then::ANewStart) {
      ASSERT_TRUE(s->Close());
      s = mustOpen(path, secretsOf());
      ASSERT_TRUE(s);
    } else {
      // Never on the request path, however long it has waited: a keychain
      // that hangs would hold every sealed read and write meanwhile. Settle
      // offers it, off that path.
      clock->Advance(std::chrono::minutes(1));
      ASSERT_TRUE(s->DataKey(bg));
      EXPECT_EQ(backend->Stored(service + ":datakey"), oldEntry);
      ASSERT_TRUE(s->Settle(bg));
    }
    auto now = s->DataKey(bg);
    ASSERT_TRUE(now) << now.error().Text();
    EXPECT_TRUE(sameKey(*now, mustParse(*next)));
    EXPECT_EQ(backend->Stored(service + ":datakey"), next);
    EXPECT_FALSE(backend->Stored(service + ":datakey.next"));
    EXPECT_EQ(revokeLines(*s), kept);
    if (c.then != Then::AWipeMeanwhile) {
      auto kept2 = s->Cache(bg, "/api/v1/after");
      ASSERT_TRUE(kept2 && kept2->has_value());
    }
    // A wipe renews it again, with nothing left owed.
    ASSERT_TRUE(s->Wipe(bg));
    EXPECT_FALSE(sameKey(*s->DataKey(bg), mustParse(*next)));
    EXPECT_EQ(revokeLines(*s), kept);
    ASSERT_TRUE(s->Close());
  };
  for (const Case& c : cases) row(c);
}

// ---- what Settle owes, off the request path ----

// A keychain whose writes of the entry "datakey" can be refused, or held
// until let go, as a keychain that hangs instead of refusing holds them.
class GatedSecrets final : public Secrets {
 public:
  Result<void> Delete(std::string_view name) override { return inner.Delete(name); }
  Result<std::string> Get(std::string_view name) override { return inner.Get(name); }
  Result<void> Set(std::string_view name, std::string_view value) override {
    if (name == "datakey") {
      std::unique_lock lock(mu_);
      ++entrySets_;
      if (refuse) return Fail(Error("the keyring is locked"));
      if (hold_) {
        held_ = true;
        cv_.notify_all();
        // A failure bound only, so that a test that never lets it go fails
        // instead of hanging.
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !hold_; });
        held_ = false;
      }
    }
    return inner.Set(name, value);
  }
  bool Durable() const override { return true; }

  void Hold() {
    std::scoped_lock lock(mu_);
    hold_ = true;
  }
  void LetGo() {
    std::scoped_lock lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Until a write of the entry is held; false when the bound passed first.
  bool AwaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  int EntrySets() {
    std::scoped_lock lock(mu_);
    return entrySets_;
  }

  FakeSecrets inner;
  std::atomic<bool> refuse{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, held_ = false;
  int entrySets_ = 0;
};

// A refused promotion is offered to the keychain again by Settle only, and
// with no lock held while the keychain answers: a keychain that hangs holds
// up no sealed read or write, nor a wipe, and the entry it then takes is still
// the current key, which a new start opens everything with.
TEST(Settle, OffersARefusedPromotionWithoutHoldingTheStore) {
  TempDir dir;
  const std::string path = dir.File("velkora.db");
  auto secrets = std::make_shared<GatedSecrets>();
  auto lines = std::make_shared<Lines>();
  Store::Options options;
  options.log =
      std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{lines});
  // The keychain refuses the promotion of the first wipe's new key.
  std::atomic<bool> armed{true};
  options.onStep = [&](std::string_view step) {
    if (step == "committed" && armed.exchange(false)) secrets->refuse = true;
  };
  auto opened = Store::Open(path, secrets, options);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<Store> s = std::move(*opened);
  auto clock = std::make_shared<FakeClock>();
  s->SetClock(clock);
  ASSERT_TRUE(s->DataKey(bg));
  keepAPerson(*s);
  const std::vector<std::string> kept = revokeLines(*s);
  auto w = s->Wipe(bg);
  ASSERT_FALSE(w);
  secrets->refuse = false;
  const std::optional<std::string> next = secrets->inner.Entry("datakey.next");
  ASSERT_TRUE(next);
  ASSERT_NE(secrets->inner.Entry("datakey"), next);

  // The request path offers it to the keychain no more, however long it waited.
  const int sets = secrets->EntrySets();
  clock->Advance(std::chrono::minutes(5));
  ASSERT_TRUE(s->DataKey(bg));
  ASSERT_TRUE(s->Cache(bg, "/api/v1/me"));
  EXPECT_EQ(secrets->EntrySets(), sets);

  secrets->Hold();
  Result<void> settled = Ok();
  std::thread settle([&] { settled = s->Settle(bg); });
  if (!secrets->AwaitHeld()) {
    secrets->LetGo();
    settle.join();
    FAIL() << "Settle did not offer the promotion";
  }
  // Meanwhile, on another thread: a sealed write and read, and a wipe, which
  // deletes the rows but leaves the key as it is (renewing it now could lose
  // it to the write that is still out).
  auto meanwhile = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    auto put = s->PutCache(bg, "/api/v1/while", mePage("{}"));
    out.push_back(put ? "written" : put.error().Text());
    auto read = s->Cache(bg, "/api/v1/while");
    out.push_back(!read ? read.error().Text() : read->has_value() ? "read" : "absent");
    auto wiped = s->Wipe(bg);
    out.push_back(wiped ? "wiped" : wiped.error().Text());
    return out;
  });
  const bool through = meanwhile.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  secrets->LetGo();
  settle.join();
  ASSERT_TRUE(through) << "a sealed read waited for the keychain";
  EXPECT_EQ(meanwhile.get(),
            (std::vector<std::string>{"written", "read",
                                      "the data key was not renewed: the keychain has not taken "
                                      "the last renewed key as its entry yet"}));
  ASSERT_TRUE(settled) << settled.error().Text();
  EXPECT_EQ(secrets->inner.Entry("datakey"), next);
  EXPECT_FALSE(secrets->inner.Entry("datakey.next"));
  EXPECT_NE(lines->Text().find("the keychain took the renewed data key"), std::string::npos);
  for (const char* t : kPersonTables) EXPECT_EQ(count(*s, t), 0) << t;

  // Nothing is owed any more: the next Settle asks the keychain nothing.
  const int after = secrets->EntrySets();
  ASSERT_TRUE(s->Settle(bg));
  EXPECT_EQ(secrets->EntrySets(), after);

  // A new start reads the key from the entry, and every sign-in to end opens.
  ASSERT_TRUE(s->Close());
  s = mustOpen(path, secrets);
  ASSERT_TRUE(s);
  auto key = s->DataKey(bg);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE(sameKey(*key, mustParse(*next)));
  EXPECT_FALSE(s->Lost().lost);
  EXPECT_EQ(revokeLines(*s), kept);
}

// A wipe's renewed key is current from its commit on, kept under its next
// entry: the keychain takes it as its entry with no lock held, so that a
// keychain that hangs then holds up no sealed read or write, and what is
// written meanwhile opens with the key a new start reads.
TEST(Wipe, ASealedWriteDoesNotWaitForTheKeychainToTakeTheRenewedKey) {
  TempDir dir;
  const std::string path = dir.File("velkora.db");
  auto secrets = std::make_shared<GatedSecrets>();
  auto s = mustOpen(path, secrets);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->DataKey(bg));
  keepAPerson(*s);
  const std::vector<std::string> kept = revokeLines(*s);
  secrets->Hold();
  Result<void> wiped = Ok();
  std::thread wipe([&] { wiped = s->Wipe(bg); });
  if (!secrets->AwaitHeld()) {
    secrets->LetGo();
    wipe.join();
    FAIL() << "the wipe did not offer its renewed key";
  }
  const std::optional<std::string> next = secrets->inner.Entry("datakey.next");
  ASSERT_TRUE(next);
  auto meanwhile = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    auto put = s->PutCache(bg, "/api/v1/while", mePage("{}"));
    out.push_back(put ? "written" : put.error().Text());
    auto read = s->Cache(bg, "/api/v1/while");
    out.push_back(!read ? read.error().Text() : read->has_value() ? "read" : "absent");
    return out;
  });
  // A failure bound only.
  const bool through = meanwhile.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  secrets->LetGo();
  wipe.join();
  ASSERT_TRUE(through) << "a sealed write waited for the keychain to take the renewed key";
  EXPECT_EQ(meanwhile.get(), (std::vector<std::string>{"written", "read"}));
  ASSERT_TRUE(wiped) << wiped.error().Text();
  EXPECT_EQ(secrets->inner.Entry("datakey"), next);
  EXPECT_FALSE(secrets->inner.Entry("datakey.next"));

  // A new start reads the renewed key from the entry: the sign-ins to end
  // and what was written meanwhile open with it.
  ASSERT_TRUE(s->Close());
  s = mustOpen(path, secrets);
  ASSERT_TRUE(s);
  auto key = s->DataKey(bg);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE(sameKey(*key, mustParse(*next)));
  EXPECT_FALSE(s->Lost().lost);
  EXPECT_EQ(revokeLines(*s), kept);
  auto read = s->Cache(bg, "/api/v1/while");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->has_value());
}

// A settling that holds the key lock while the keychain does not answer (the
// first one here makes the key and waits for the keychain to keep it): a
// caller of the data key waits for it at most its own deadline, or the
// store's bound, and is then told that the key is late.
TEST(DataKey, ACallerWaitsForASettlingThatWaitsForTheKeychainAtMostItsBound) {
  struct row {
    std::string name;
    std::optional<std::chrono::milliseconds> deadline;  // none: the caller has none
  };
  const std::vector<row> rows{{"its own deadline", std::chrono::milliseconds(100)},
                              {"the store's bound", std::nullopt}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    auto secrets = std::make_shared<GatedSecrets>();
    Store::Options options;
    options.keyWait = std::chrono::milliseconds(200);
    auto opened = Store::Open(dir.File("velkora.db"), secrets, options);
    ASSERT_TRUE(opened) << opened.error().Text();
    std::unique_ptr<Store> s = std::move(*opened);
    secrets->Hold();
    Result<void> first = Ok();
    std::thread settling([&] { first = s->Unlock(bg); });
    if (!secrets->AwaitHeld()) {
      secrets->LetGo();
      settling.join();
      FAIL() << "the settling did not ask the keychain to keep the key";
    }
    auto meanwhile = std::async(std::launch::async, [&] {
      Context ctx = bg;
      Context::Cancel cancel = [] {};
      if (r.deadline) std::tie(ctx, cancel) = bg.WithTimeout(*r.deadline);
      auto read = s->Cache(ctx, "/api/v1/me");
      cancel();
      return read ? std::string("read") : read.error().Text();
    });
    // A failure bound only.
    const bool through = meanwhile.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    secrets->LetGo();
    settling.join();
    ASSERT_TRUE(through) << "a read waited for the keychain";
    const std::string got = meanwhile.get();
    EXPECT_NE(got.find(errKeyLate.Text()), std::string::npos) << got;
    // Once the keychain has answered, the key is there for every caller.
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_TRUE(s->Cache(bg, "/api/v1/me"));
  }
}

// A key made while the keychain lived in memory, which the keychain has since
// moved to durable storage: once it is settled with the keychain durable,
// Settle marks it so, and its loss is no longer taken for the end of a run
// without a keychain.
TEST(Settle, AKeyMadeInMemoryIsMarkedDurableOnceTheKeychainKeepsIt) {
  class MovingSecrets final : public Secrets {
   public:
    Result<void> Delete(std::string_view name) override { return inner.Delete(name); }
    Result<std::string> Get(std::string_view name) override { return inner.Get(name); }
    Result<void> Set(std::string_view name, std::string_view value) override {
      return inner.Set(name, value);
    }
    bool Durable() const override { return durable.load(); }
    FakeSecrets inner;
    std::atomic<bool> durable{false};
  };
  struct Case {
    std::string name;
    bool durableNow, settled;
    std::string memory;  // "seal.memory" after Settle
  };
  const std::vector<Case> cases = {
      {"durable now, the key settled", true, true, ""},
      {"durable now, no key settled yet", true, false, "1"},
      {"still in memory", false, true, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("velkora.db");
    auto secrets = std::make_shared<MovingSecrets>();
    auto s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->DataKey(bg));
    EXPECT_EQ(setting(*s, "seal.memory"), "1");
    ASSERT_TRUE(s->Close());
    secrets->durable = c.durableNow;
    s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    if (c.settled) {
      ASSERT_TRUE(s->DataKey(bg));
    }
    ASSERT_TRUE(s->Settle(bg));
    EXPECT_EQ(setting(*s, "seal.memory"), c.memory);
  }
}

// ---- the repair of values sealed twice ----

TEST(Repair, ValuesSealedTwiceAreSealedOnceAndTheirRequestsWaitAgain) {
  TempDir dir;
  std::string path = dir.File("velkora.db");
  auto secrets = std::make_shared<FakeSecrets>();
  {
    auto s = mustOpen(path, secrets);
    ASSERT_TRUE(s);
    auto key = s->DataKey(bg);
    ASSERT_TRUE(key);
    const seal::Key& k = *key;
    auto twice = [&](const std::string& adText, const std::string& plain) {
      return k.Seal(adText, k.Seal(adText, bytesOf(plain)));
    };
    putCacheRow(*s, "twice", twice(ad("cache", "twice", "body"), "x"));
    putCacheRow(*s, "thrice",
                k.Seal(ad("cache", "thrice", "body"), twice(ad("cache", "thrice", "body"), "y")));
    putCacheRow(*s, "once", sealCell(k, "cache", "once", "body", std::string_view("z")));
    const char* insert =
        "INSERT INTO outbox (kind, method, path, body, dedupe, attempts, next_at, last_error, "
        "refused, created_at) VALUES ('answers', 'POST', '/api/a', ?, ?, 3, 99, "
        "'This could not be read on this computer.', 1, 1)";
    exec(*s, insert, {twice(OutboxAD("d:1"), "{}"), "d:1"});
    exec(*s, insert, {k.Seal(OutboxAD("d:2"), bytesOf("{}")), "d:2"});
    ASSERT_TRUE(s->SetSetting(bg, "seal.repaired", ""));
  }
  auto s = mustOpen(path, secrets);
  ASSERT_TRUE(s);
  auto key = s->DataKey(bg);
  ASSERT_TRUE(key);
  for (auto [k, plain] :
       {std::pair{"twice", "x"}, std::pair{"thrice", "y"}, std::pair{"once", "z"}}) {
    auto body = cell(*s, std::string("SELECT body FROM cache WHERE key = '") + k + "'");
    ASSERT_TRUE(body);
    auto opened = openCell(*key, "cache", k, "body", *body);
    ASSERT_TRUE(opened) << k;
    EXPECT_EQ(textOf(*opened), plain) << k;
  }
  struct Out {
    std::int64_t refused, attempts, next;
    std::string error;
  };
  auto row = [&](const char* dedupe) {
    Out o{};
    EXPECT_TRUE(s->Database().QueryRow(
        bg, "SELECT refused, attempts, next_at, last_error FROM outbox WHERE dedupe = ?", {dedupe},
        [&](const Row& r) -> Result<void> {
          o = {r.Int(0), r.Int(1), r.Int(2), r.Text(3)};
          return Ok();
        }));
    return o;
  };
  Out repaired = row("d:1");
  EXPECT_EQ(repaired.refused, 0);
  EXPECT_EQ(repaired.attempts, 0);
  EXPECT_EQ(repaired.next, 0);
  EXPECT_EQ(repaired.error, "");
  Out untouched = row("d:2");
  EXPECT_EQ(untouched.refused, 1);
  EXPECT_EQ(untouched.attempts, 3);
  EXPECT_EQ(setting(*s, "seal.repaired"), "1");

  // It runs once: a value sealed twice later stays as it is.
  ASSERT_TRUE(s->Close());
  s.reset();
  {
    auto s2 = mustOpen(path, secrets);
    ASSERT_TRUE(s2);
    auto k = mustParse(*secrets->Entry("datakey"));
    exec(*s2, "UPDATE cache SET body = ? WHERE key = 'once'",
         {k.Seal(ad("cache", "once", "body"), k.Seal(ad("cache", "once", "body"), bytesOf("z")))});
    ASSERT_TRUE(s2->DataKey(bg));
    auto body = cell(*s2, "SELECT body FROM cache WHERE key = 'once'");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 1 + 2 * seal::kOverhead);
  }
}

// ---- threads ----

TEST(DataKey, EightThreadsSettleOneKey) {
  TempDir dir;
  auto secrets = std::make_shared<FakeSecrets>();
  auto s = mustOpen(dir.File("velkora.db"), secrets);
  ASSERT_TRUE(s);
  std::vector<std::optional<seal::Key>> keys(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto k = s->DataKey(bg);
        if (k) keys[i] = *k;
      });
    }
  }
  for (auto& k : keys) {
    ASSERT_TRUE(k);
    EXPECT_TRUE(sameKey(*k, *keys[0]));
  }
  EXPECT_EQ(secrets->sets, 1);
  auto checks = QueryInt(s->Database(), bg, "SELECT count(*) FROM settings WHERE k = 'seal.check'");
  ASSERT_TRUE(checks);
  EXPECT_EQ(checks->value_or(0), 1);
  auto check = text::Base64Decode(setting(*s, "seal.check"));
  ASSERT_TRUE(check);
  EXPECT_TRUE(keys[0]->Open("seal.check", *check));
}

// ---- the key generation ----

// A write that took the key just before a wipe and reaches the database after
// it: it fails clearly and writes nothing, and the next write takes the new key.
TEST(Wipe, AWriteThatTookTheKeyBeforeTheWipeWritesNothing) {
  TempDir dir;
  auto s = mustOpen(dir.File("velkora.db"), std::make_shared<FakeSecrets>());
  ASSERT_TRUE(s);
  auto before = s->KeyToWrite(bg);
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_TRUE(s->Wipe(bg));
  auto late = s->InTx(bg, [&](Tx& tx) -> Result<void> {
    if (auto c = s->StillCurrent(*before); !c) return c;
    auto r = tx.Exec(bg, "INSERT INTO pending_revokes (base, body, at) VALUES ('b', x'00', 1)");
    if (!r) return Fail(r.error());
    return Ok();
  });
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(errStaleKey)) << late.error().Text();
  EXPECT_EQ(count(*s, "pending_revokes"), 0);

  auto after = s->KeyToWrite(bg);
  ASSERT_TRUE(after);
  EXPECT_FALSE(sameKey(after->Key, before->Key));
  EXPECT_TRUE(s->StillCurrent(*after));
  ASSERT_TRUE(s->AddRevoke(bg, Revoke{.ID = 0, .Base = "b", .Refresh = "r", .Access = "a"}));
  auto rows = s->Revokes(bg);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->size(), 1u);
}

// Writes made for the kept data of one generation (an answer to a request
// sent before a wipe): each kind of record fails once a wipe has started a
// newer generation, and writes nothing, while the same write made for the
// current generation lands.
TEST(Wipe, AWriteForAnEarlierGenerationWritesNothing) {
  TempDir dir;
  auto s = mustOpen(dir.File("velkora.db"), std::make_shared<FakeSecrets>());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Unlock(bg));
  const Context before = bg.WithValue(KeptFor{s->Generation()});
  ASSERT_TRUE(s->Wipe(bg));
  const Context now = bg.WithValue(KeptFor{s->Generation()});

  struct Case {
    std::string name, table;
    std::function<Result<void>(const Context&)> write;
  };
  const std::vector<Case> cases = {
      {"kept answer", "cache",
       [&](const Context& c) {
         return s->PutCache(c, "/api/v1/quenlo/sessions/900",
                            Cached{.Status = 200,
                                   .ContentType = "application/json",
                                   .ETag = "",
                                   .Body = {'{', '}'},
                                   .At = 0});
       }},
      {"given answer", "given",
       [&](const Context& c) -> Result<void> {
         auto g = s->PutGiven(
             c, 900,
             Given{
                 .QuestionID = 101, .Answer = "words of A", .Correct = std::nullopt, .Reveal = ""});
         if (!g) return Fail(g.error());
         return Ok();
       }},
      {"viewing position", "video_positions",
       [&](const Context& c) -> Result<void> {
         auto p = s->PutVideoPosition(
             c, VideoPosition{.VideoID = 12, .Body = R"({"position_seconds":300})", .ClientAt = 1});
         if (!p) return Fail(p.error());
         return Ok();
       }},
      {"theory questions", "theory_questions",
       [&](const Context& c) {
         return s->KeepTheoryQuestions(
             c, 3, {TheoryQuestion{.ID = 301, .SubjectID = 3, .Body = R"({"id":301})"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto late = c.write(before);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(errStaleKey)) << late.error().Text();
    EXPECT_EQ(count(*s, c.table), 0);
    ASSERT_TRUE(c.write(now));
    EXPECT_GT(count(*s, c.table), 0);
  }
}

// Sealed writes of every kind of record beside repeated wipes: whatever
// survives a wipe opens with the key that is current, so list readers never
// fail.
TEST(Wipe, SealedWritesRacingWipesLeaveEveryRowReadable) {
  TempDir dir;
  auto s = mustOpen(dir.File("velkora.db"), std::make_shared<FakeSecrets>());
  ASSERT_TRUE(s);
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; !stop.load(); ++i) {
          const std::string n = std::to_string(t) + "." + std::to_string(i);
          Result<void> r = t % 2 == 0
                               ? testing::Made(s->AddRevoke(
                                     bg, Revoke{.ID = 0, .Base = "b", .Refresh = n, .Access = n}))
                               : s->PutCache(bg, "/k/" + n,
                                             Cached{.Status = 200,
                                                    .ContentType = "a/b",
                                                    .ETag = "",
                                                    .Body = Bytes(n.begin(), n.end()),
                                                    .At = 0});
          if (!r && r.error().Is(errStaleKey)) stale.fetch_add(1);
        }
      });
    }
    for (int w = 0; w < 30; ++w) ASSERT_TRUE(s->Wipe(bg));
    stop = true;
  }
  auto rows = s->Revokes(bg);
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> keys;
  ASSERT_TRUE(s->Database().Query(bg, "SELECT key FROM cache", {}, [&](const Row& row) {
    keys.push_back(row.Text(0));
    return Result<void>();
  }));
  for (const std::string& k : keys) {
    auto c = s->Cache(bg, k);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->has_value()) << k;
  }
  // Not asserted: whether any write fell between a key and a wipe this run.
  RecordProperty("stale_writes", stale.load());
}

}  // namespace
}  // namespace velkora::store
