// The review service's books on disk: whole compact files, and operations forgotten once past
// their retention.
#include "service/ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace service {
namespace {

namespace fs = std::filesystem;

TEST(Ledger, ForgetsOperationsPastTheirRetention) {
  testing_support::TempFolder temp;
  const fs::path file = temp / "service.json";
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The 60 second margins keep the seconds spent running the test from changing an outcome:
  // "stale" is a minute past the retention, "recent" a minute old. "undated" has no time to judge
  // its age by and must be kept.
  Json operations = {{"stale", {{"updated", now - OPERATION_RETENTION_SECONDS - 60}}},
                     {"recent", {{"updated", now - 60}}},
                     {"undated", Json::object()}};
  testing_support::write_file(file, Json{{"operations", operations}}.dump());
  Ledger ledger(file);
  // Assigning a value to itself changes nothing of substance; the call is there to make the ledger
  // write its file.
  ledger.update([](Json& books) { books["pricing_version"] = books["pricing_version"]; });

  // Reads the file itself, so the checks cover what was saved; the later ledger.read() checks that
  // the books in use agree, with two operations left.
  const std::string text = testing_support::read_file(file);
  const Json saved = Json::parse(text);
  EXPECT_FALSE(saved["operations"].contains("stale"));
  EXPECT_TRUE(saved["operations"].contains("recent"));
  EXPECT_TRUE(saved["operations"].contains("undated"));
  EXPECT_EQ(ledger.read([](const Json& books) { return books["operations"].size(); }), 2u);
  // One compact line, replaced whole, readable by its owner only.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_FALSE(fs::exists(temp / "service.json.tmp"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace service
