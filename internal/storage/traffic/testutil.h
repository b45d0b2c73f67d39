/*
 * Gives each test an open traffic database in a temporary directory and closes it afterwards,
 * together with undoing log changes. Derived fixtures may supply a tracer, which is asked for
 * while the database is being opened, and tests can add rows or count them without a running
 * recorder.
 */
#pragma once
// Test fixture of the traffic directory: a traffic database in the test's own directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/storage/traffic/testing.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/testsupport/tempdir.h"

namespace qx::storage::traffic::testing_util {

class TrafficDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ok = SetupFile((root_ / "traffic.db").string(), tracer());
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
  void TearDown() override {
    // Cleared before anything else, since a test's hook may capture the fixture or locals that are
    // about to go.
    platform::log::SetHook(nullptr);
    platform::log::SetLevel(platform::log::Level::kInfo);
    ResetForTest();
  }
  virtual sqlite::sqliteh::Tracer* tracer() { return nullptr; }

  // Inserts a row directly (not through the recorder).
  int64_t Insert(Traffic t) {
    auto tx = ReadWriteConnection(platform::Context::Background(), "test insert");
    EXPECT_TRUE(tx.has_value());
    auto stmt = tx->Prepare(
        "INSERT INTO traffic (kind, time, api, operation, method, path, requestBody) VALUES (?, ?, ?, ?, ?, ?, ?)");
    EXPECT_TRUE(stmt.has_value());
    auto* s = *stmt;
    (void)s->BindInt64(1, t.Kind);
    (void)s->BindInt64(2, t.Time.UnixMilli());
    (void)s->BindText64(3, t.Api);
    (void)s->BindText64(4, t.Operation);
    (void)s->BindText64(5, t.Method);
    (void)s->BindText64(6, t.Path);
    (void)s->BindBlob64(7, {reinterpret_cast<const uint8_t*>(t.RequestBody.data()), t.RequestBody.size()});
    EXPECT_TRUE(s->Step({}).has_value());
    // Read while the transaction is still held: SQLite keeps the last row id per connection, and
    // another insert on it would replace the value.
    const int64_t id = s->DBHandle()->LastInsertRowid();
    s->ResetAndClear();
    CloseReadWrite(*tx);
    return id;
  }
  // Counts in a read-only transaction of its own, so rows of an uncommitted batch are not
  // included.
  int64_t Count() { return EntityCounts().Traffic; }

  platform::testsupport::TempDir root_;
};

}  // namespace qx::storage::traffic::testing_util
