#include "web/kept_answer.h"

#include <gtest/gtest.h>

#include "core/db/database.h"
#include "fakes/test_support.h"

namespace zz::web {
namespace {

class KeptAnswerTest : public ::testing::Test {
 protected:
  KeptAnswerTest() { EXPECT_TRUE(db->exec("CREATE TABLE t (v TEXT)").has_value()); }

  // What a worker does: serve the kept copy, else read and keep.
  Response onWorker() {
    Request req;
    Response res;
    if (kept.serve(req, res)) return res;
    const auto count = kept.count();
    auto rows = db->query("SELECT group_concat(v) FROM t");
    res.headers.set("Content-Type", "application/json");
    res.body = rows.value()[0][0].asText();
    ++reads;
    kept.keep(count, res);
    return res;
  }
  Response onLoop() {
    Request req;
    req.onLoop = true;
    Response res;
    EXPECT_TRUE(kept.serve(req, res));
    return res;
  }

  test::TempDir dir;
  std::unique_ptr<db::Database> db = std::move(db::OpenDatabase(dir.file("kept.db")).value());
  KeptAnswer kept{*db};
  int reads = 0;
};

TEST_F(KeptAnswerTest, AnswersFromMemoryUntilTheNextWrite) {
  EXPECT_TRUE(onLoop().toWorker);  // nothing kept yet
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('a')").has_value());
  EXPECT_EQ(onWorker().body, "a");

  Response res = onLoop();
  EXPECT_FALSE(res.toWorker);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "a");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(onWorker().body, "a");
  EXPECT_EQ(reads, 1);

  // Every kind of write ends the copy: a statement, a transaction, closing.
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('b')").has_value());
  EXPECT_TRUE(onLoop().toWorker);
  EXPECT_EQ(onWorker().body, "a,b");
  ASSERT_TRUE(db->transaction([](db::Database& tx) -> Result<> {
    if (auto r = tx.exec("DELETE FROM t WHERE v = 'a'"); !r) return fail(r.error());
    return {};
  }));
  EXPECT_TRUE(onLoop().toWorker);
  EXPECT_EQ(onWorker().body, "b");
  EXPECT_FALSE(onLoop().toWorker);
  db->close();
  EXPECT_TRUE(onLoop().toWorker);
}

TEST_F(KeptAnswerTest, AReadOvertakenByAWriteIsNeverServed) {
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('old')").has_value());
  const auto before = kept.count();
  // The write commits while the slow reader is still between its count and its keep.
  ASSERT_TRUE(db->exec("UPDATE t SET v = 'new'").has_value());
  Response stale;
  stale.body = "old";
  kept.keep(before, stale);
  EXPECT_TRUE(onLoop().toWorker);
  EXPECT_EQ(onWorker().body, "new");
  // Nor may it replace a newer copy when it finishes last.
  kept.keep(before, stale);
  EXPECT_EQ(onLoop().body, "new");
}

// A change made by another program is not counted: the copy's age bounds how long it shows.
TEST_F(KeptAnswerTest, AnOldCopyIsReadAgain) {
  KeptAnswer brief(*db, std::chrono::milliseconds(0));
  Response res;
  res.body = "[]";
  brief.keep(brief.count(), res);
  Request onLoop;
  onLoop.onLoop = true;
  Response again;
  EXPECT_TRUE(brief.serve(onLoop, again));
  EXPECT_TRUE(again.toWorker);
}

TEST_F(KeptAnswerTest, OnlyWholeSuccessfulAnswersAreKept) {
  Response failed;
  failed.text(500, "Internal server error");
  kept.keep(kept.count(), failed);
  Response file;
  file.bodyFile = "/tmp/x";
  kept.keep(kept.count(), file);
  EXPECT_TRUE(onLoop().toWorker);
}

}  // namespace
}  // namespace zz::web
