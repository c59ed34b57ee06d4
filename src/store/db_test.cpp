#include "store/db.h"

#include <gtest/gtest.h>

#include "store/testutil.h"

namespace velkora::store {
namespace {

TEST(DB, Opens) {
  testing::TempDir dir;
  auto db = DB::Open(dir.File("a.db"));
  ASSERT_TRUE(db) << db.error().Text();
}

}  // namespace
}  // namespace velkora::store
