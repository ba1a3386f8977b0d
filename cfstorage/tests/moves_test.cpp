// Where a commit puts the directory and table sectors it moves: into the
// room earlier commits left behind, wherever in the file it lies, so a file
// of many commits grows by what they add and not by a run of moves each.
#include <filesystem>
#include <string>

#include "cftest.h"
#include "engine/engine.h"

namespace moves_test {

using namespace cftest;
using namespace cfformat;

namespace {

// Sectors of one free place at the start, each too short for a commit's
// moves, keep the first free sector there; a stream after them fills more
// table sectors than a search for a hole looks at from one place. Then
// commits of one small stream each.
TEST(CommitMoves, TakeTheRoomEarlierCommitsLeftPastAFullStartOfTheFile) {
  vyrtest::TempDir dir;
  const std::string path = dir / "m.cf";
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, kCreateBigSectors, &root), S_OK);
  constexpr int kSingles = 32;
  for (int i = 0; i < kSingles; ++i) {
    ASSERT_EQ(PutStream(root, W("single" + std::to_string(i)), Pattern(4096, i)), S_OK);
  }
  ASSERT_EQ(PutStream(root, L"big", Pattern(36u << 20, 7)), S_OK);
  for (int i = 0; i < kSingles; i += 2) {
    ASSERT_EQ(DestroyElement(root, W("single" + std::to_string(i)).c_str()), S_OK);
  }
  ASSERT_EQ(CloseStorage(root), S_OK);
  const uint64_t before = std::filesystem::file_size(path);

  ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
  constexpr int kCommits = 300;
  for (int k = 0; k < kCommits; ++k) {
    ASSERT_EQ(PutStream(root, W("s" + std::to_string(k)), Pattern(40, k)), S_OK);
  }
  ASSERT_EQ(CloseStorage(root), S_OK);
  const uint64_t grown = std::filesystem::file_size(path) - before;
  // The streams and their entries take some 50 KiB; a run of moves a commit
  // would take several MiB.
  EXPECT_LT(grown, 1u << 20) << "the file grew by " << grown << " bytes over " << kCommits << " commits";

  ASSERT_EQ(OpenFile(path, kFlagReadOnly, &root), S_OK);
  for (int k = 0; k < kCommits; k += 37) {
    EXPECT_TRUE(GetStream(root, W("s" + std::to_string(k))) == Pattern(40, k)) << k;
  }
  EXPECT_TRUE(GetStream(root, L"big") == Pattern(36u << 20, 7));
  EXPECT_EQ(CloseStorage(root), S_OK);
}

}  // namespace

}  // namespace moves_test
