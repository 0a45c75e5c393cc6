// The checkpoint unit alone: the file's exact text and its saves, no servers.

#include "binlog_sync/copy/checkpoint_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "binlog_sync/common/logging.h"

namespace binlog_sync {
namespace {

TEST(CheckpointFormat, LayoutIsExact) {
  // The time is printed in the local zone, so the zone is set first; tzset makes the C library
  // take the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  TransferProgress p;
  p.DatabasesProcessed = 3;
  p.CurrentDatabase = "shop<&>\"\\\n\x01";
  p.TablesProcessed = {{"z.t", -5}, {"a<b>&c.t", 1001}, {"B.t", 7}};
  p.LastCheckpoint = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                     std::chrono::microseconds(120000);
  EXPECT_EQ(EncodeProgress(p),
            "{\n"
            "  \"DatabasesProcessed\": 3,\n"
            "  \"CurrentDatabase\": \"shop\\u003c\\u0026\\u003e\\\"\\\\\\n\\u0001\",\n"
            "  \"TablesProcessed\": {\n"
            "    \"B.t\": 7,\n"
            "    \"a\\u003cb\\u003e\\u0026c.t\": 1001,\n"
            "    \"z.t\": -5\n"
            "  },\n"
            "  \"LastCheckpoint\": \"2023-11-14T22:13:20.12Z\"\n"
            "}");
  // With no tables to list the map stays on one line, and a whole second has no fraction.
  TransferProgress empty;
  empty.LastCheckpoint = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(EncodeProgress(empty),
            "{\n  \"DatabasesProcessed\": 0,\n  \"CurrentDatabase\": \"\",\n  \"TablesProcessed\": {},\n"
            "  \"LastCheckpoint\": \"2023-11-14T22:13:20Z\"\n}");
  // Round trip, extra members included.
  p.TablesCompleted = {"a<b>&c.t"};
  // The two coordinates differ, so a decoder that mixed up first and last would be caught.
  p.FirstSnapshot = BinlogCoordinates{"bin.000002", 77};
  p.Finished = true;
  p.LastSnapshot = BinlogCoordinates{"bin.000003", 4};
  auto back = DecodeProgress(EncodeProgress(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->DatabasesProcessed, 3);
  EXPECT_EQ(back->CurrentDatabase, p.CurrentDatabase);
  EXPECT_EQ(back->TablesProcessed, p.TablesProcessed);
  EXPECT_EQ(back->LastCheckpoint, p.LastCheckpoint);
  EXPECT_EQ(back->TablesCompleted, p.TablesCompleted);
  EXPECT_EQ(back->FirstSnapshot, p.FirstSnapshot);
  EXPECT_TRUE(back->Finished);
  EXPECT_EQ(back->LastSnapshot, p.LastSnapshot);

  // POSIX writes zones east of UTC with a minus sign. 22:13:20 plus 5:30 passes midnight into 15
  // November, and a single nanosecond needs nine digits.
  setenv("TZ", "XYZ-5:30", 1);  // five and a half hours east of UTC
  tzset();
  EXPECT_EQ(FormatRfc3339Local(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                               std::chrono::nanoseconds(1)),
            "2023-11-15T03:43:20.000000001+05:30");
  // Three hours west: 22:13:20 becomes 19:13:20 with a negative offset.
  setenv("TZ", "XYZ+3", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339Local(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            "2023-11-14T19:13:20-03:00");
  unsetenv("TZ");
  tzset();
}

// Saves from several threads take turns: every one succeeds (none trips
// over another's staging file), the file holds one of their texts whole,
// and no staging file is left.
TEST(CheckpointFile, ConcurrentSavesTakeTurns) {
  const auto dir = std::filesystem::temp_directory_path() / ("checkpoint-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "transfer_progress_x.json").string();
  CheckpointFile file(path);
  constexpr int kThreads = 8, kSaves = 25;
  std::vector<int> failures(kThreads, 0);
  {
    // Leaving this block joins the threads, so failures is complete when it is read below; each
    // thread writes just its own element and needs no lock.
    std::vector<std::jthread> savers;
    for (int i = 0; i < kThreads; ++i) {
      savers.emplace_back([&, i] {
        for (int n = 0; n < kSaves; ++n) {
          TransferProgress p;
          p.TablesProcessed["d.t" + std::to_string(i)] = n;
          if (file.Save([&] { return EncodeProgress(p); })) ++failures[i];
        }
      });
    }
  }
  for (int f : failures) EXPECT_EQ(f, 0);
  auto text = file.Read();
  ASSERT_TRUE(text.ok());
  auto back = DecodeProgress(*text);
  ASSERT_TRUE(back.ok()) << *text;
  // A save writes one key, named after its thread, so a second entry would mean that texts were
  // mixed.
  ASSERT_EQ(back->TablesProcessed.size(), 1u);
  // The save that lands last is also the last one of its thread, so the value is 24 whichever
  // thread that was.
  EXPECT_EQ(back->TablesProcessed.begin()->second, kSaves - 1);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  file.Remove();
  EXPECT_FALSE(std::filesystem::exists(path));
  file.Remove();  // a missing file is no failure
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace binlog_sync
