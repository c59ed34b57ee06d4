// A store on a real SQLite file in a fresh temporary folder, with a
// credential store in memory and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"
#include "text/encoding.h"

namespace velkora::store::testing {

// One mutex guards the map in each method, so calls from several threads are serialised. The
// values last only as long as the object: a store reopened with a new instance finds none of the
// names set through the old one.
class MemorySecrets final : public Secrets {
 public:
  Result<void> Delete(std::string_view name) override {
    std::scoped_lock lock(mu_);
    values_.erase(std::string(name));
    return Ok();
  }
  Result<std::string> Get(std::string_view name) override {
    std::scoped_lock lock(mu_);
    auto it = values_.find(std::string(name));
    // An absent name gives ErrNotFound, which a test can tell apart from the errBroken that
    // BrokenSecrets returns.
    if (it == values_.end()) return Fail(ErrNotFound);
    return it->second;
  }
  Result<void> Set(std::string_view name, std::string_view value) override {
    std::scoped_lock lock(mu_);
    values_[std::string(name)] = std::string(value);
    return Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// A credential store that cannot be read.
inline const Error errBroken("the credential store is broken");
// Writes and deletions fail here as well as reads, so no call can leave a value behind.
class BrokenSecrets final : public Secrets {
 public:
  Result<void> Delete(std::string_view) override { return Fail(errBroken); }
  Result<std::string> Get(std::string_view) override { return Fail(errBroken); }
  Result<void> Set(std::string_view, std::string_view) override { return Fail(errBroken); }
};

inline Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Each test gets its own folder and database file, so no rows carry over from one test to the
// next.
class RecordsTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/velkora-records-XXXXXX";
    // mkdtemp rewrites the X's in place, so the template must be a writable array and is copied to
    // dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/velkora.db";
    OpenWith(std::make_shared<MemorySecrets>());
  }

  void TearDown() override {
    // The store closes before its folder is removed. The null check covers a SetUp that failed
    // before a store was opened.
    if (store_) (void)store_->Close();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Opens the same path again, so rows already written stay while the credential store is
  // replaced. The old store is closed first.
  void OpenWith(std::shared_ptr<Secrets> secrets) {
    if (store_) (void)store_->Close();
    store_.reset();
    auto s = Store::Open(path_, std::move(secrets));
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    store_->SetClock(clock_);
  }

  Store& S() { return *store_; }

  void Exec(std::string_view sql) {
    auto r = store_->Database().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  std::int64_t Count(std::string_view table) {
    auto n = QueryInt(store_->Database(), ctx_, "SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(n) << n.error().Text();
    // A failed query gives -1, which no real count can equal.
    return n ? n->value_or(0) : -1;
  }

  // Every row of a table, each cell written out, in rowid order.
  std::vector<std::string> Dump(std::string_view table) {
    std::vector<std::string> rows;
    auto r =
        store_->Database().Query(ctx_, "SELECT * FROM " + std::string(table) + " ORDER BY rowid",
                                 {}, [&](const Row& row) -> Result<void> {
                                   std::string line;
                                   for (int i = 0; i < row.Columns(); ++i) {
                                     auto b = row.Blob(i);
                                     // Hex has no N, U or L, so a NULL cell cannot be mistaken for
                                     // stored bytes.
                                     line += b ? text::HexEncode(*b) : "NULL";
                                     line += "|";
                                   }
                                   rows.push_back(line);
                                   return Ok();
                                 });
    EXPECT_TRUE(r) << r.error().Text();
    return rows;
  }

  Context ctx_ = Context::Background();
  // Time stands still until a test calls Advance, so exact timestamps can be compared.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'700'000'000'123);
  std::string dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

}  // namespace velkora::store::testing
