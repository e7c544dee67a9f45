// The chunked bytes against a plain string model.
#include "data.h"

#include <gtest/gtest.h>

#include <random>

using velmora::memvfs::Data;

namespace {

constexpr int64_t kBlock = Data::kBlock;

std::string ReadAll(const Data& d) {
  std::string out(static_cast<size_t>(d.size()), '?');
  EXPECT_EQ(d.ReadAt(out, 0), out.size());
  return out;
}

void Write(std::string& model, std::string_view buf, int64_t off) {
  if (model.size() < static_cast<size_t>(off) + buf.size()) model.resize(static_cast<size_t>(off) + buf.size());
  model.replace(static_cast<size_t>(off), buf.size(), buf);
}

}  // namespace

// Block edges at both scales a block is held at: the heap limit and the block size.
class DataEdges : public testing::TestWithParam<int64_t> {};

TEST_P(DataEdges, MatchTheModel) {
  const int64_t kBlock = GetParam();
  struct Step {
    const char* what;
    int64_t off;     // a write of `len` bytes of `fill` at `off`; or, with len < 0, a resize to `off`
    int64_t len;
    char fill;
  };
  const Step steps[] = {
      {"write inside the first chunk", 10, 5, 'a'},
      {"write across a chunk boundary", kBlock - 3, 7, 'b'},
      {"write far past the end leaves a hole", 3 * kBlock + 1, 4, 'c'},
      {"write spanning several chunks", kBlock / 2, 2 * kBlock, 'd'},
      {"shrink into a chunk", kBlock + 100, -1, 0},
      {"grow again: the cut bytes read as zeros", 2 * kBlock + 7, -1, 0},
      {"shrink to a chunk boundary", kBlock, -1, 0},
      {"write at the old end", kBlock, 3, 'e'},
      {"empty write past the end grows", 4 * kBlock, 0, 'f'},
      {"shrink to zero", 0, -1, 0},
      {"write after emptying", 5, 2, 'g'},
  };
  Data d;
  std::string model;
  for (const Step& s : steps) {
    if (s.len < 0) {
      d.Resize(s.off);
      model.resize(static_cast<size_t>(s.off));
    } else {
      std::string buf(static_cast<size_t>(s.len), s.fill);
      ASSERT_TRUE(d.WriteAt(buf, s.off));
      Write(model, buf, s.off);
    }
    ASSERT_EQ(d.size(), static_cast<int64_t>(model.size())) << s.what;
    ASSERT_TRUE(ReadAll(d) == model) << s.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, DataEdges, testing::Values(static_cast<int64_t>(Data::kSmall), Data::kBlock));

TEST(Data, LargeBlocksInTheStoreHolesAndSmallFilesStaySmall) {
  using Kind = Data::Kind;
  const std::string mib(1 << 20, 'm');

  Data seq;  // written in order, 1 MiB at a time
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(seq.WriteAt(mib, int64_t{i} << 20));
  for (int64_t b = 0; b < 3; ++b) EXPECT_EQ(seq.KindOf(b), Kind::kStored) << b;
  EXPECT_TRUE(ReadAll(seq) == std::string(6 << 20, 'm'));

  Data small;
  ASSERT_TRUE(small.WriteAt("hello", 0));
  ASSERT_TRUE(small.WriteAt("world", 1000));
  EXPECT_EQ(small.KindOf(0), Kind::kHeap);
  EXPECT_LE(small.Resident(), int64_t{4096});

  Data grown;  // a heap block outgrowing kSmall keeps its bytes
  ASSERT_TRUE(grown.WriteAt("head", 0));
  ASSERT_TRUE(grown.WriteAt(mib, 4));
  EXPECT_EQ(grown.KindOf(0), Kind::kStored);
  EXPECT_TRUE(ReadAll(grown) == "head" + mib);

  Data sparse;  // a few bytes far into a file: the gap costs nothing, the block only the pages touched
  const int64_t far = (int64_t{1} << 34) + kBlock - 3;
  ASSERT_TRUE(sparse.WriteAt("abcdef", far));  // across a block boundary
  EXPECT_EQ(sparse.size(), far + 6);
  EXPECT_EQ(sparse.KindOf(far / kBlock), Kind::kStored);
  EXPECT_EQ(sparse.KindOf(far / kBlock + 1), Kind::kHeap);
  EXPECT_EQ(sparse.KindOf(far / kBlock - 1), Kind::kNone);
  EXPECT_LE(sparse.Resident(), int64_t{64} << 10);
  char buf[8];
  ASSERT_EQ(sparse.ReadAt(buf, far - 2), 8u);
  EXPECT_EQ(std::string(buf, 8), std::string("\0\0abcdef", 8));

  // Cutting a stored block hands its pages back and reads zeros where the cut bytes were.
  seq.Resize(kBlock + 12345);
  EXPECT_LE(seq.Resident(), kBlock + (int64_t{64} << 10));
  seq.Resize(3 * kBlock);
  std::string got(static_cast<size_t>(kBlock), '?');
  ASSERT_EQ(seq.ReadAt(got, kBlock), got.size());
  EXPECT_TRUE(got == std::string(12345, 'm') + std::string(static_cast<size_t>(kBlock) - 12345, '\0'));
  ASSERT_TRUE(seq.WriteAt("z", 2 * kBlock - 1));  // a write past the cut, in the same block
  ASSERT_EQ(seq.ReadAt(got, kBlock), got.size());
  EXPECT_TRUE(got == std::string(12345, 'm') + std::string(static_cast<size_t>(kBlock) - 12346, '\0') + "z");

  // A slot given back by a dropped file reads as zeros for the next one.
  {
    Data gone;
    ASSERT_TRUE(gone.WriteAt(mib, 0));
  }
  Data next;
  ASSERT_TRUE(next.WriteAt("x", kBlock - 1));
  std::string fresh(static_cast<size_t>(kBlock), '?');
  ASSERT_EQ(next.ReadAt(fresh, 0), fresh.size());
  EXPECT_TRUE(fresh == std::string(static_cast<size_t>(kBlock) - 1, '\0') + "x");
}

TEST(Data, ReadsPastTheEndAndPartialReads) {
  Data d;
  ASSERT_TRUE(d.WriteAt("0123456789", 0));
  char buf[4];
  EXPECT_EQ(d.ReadAt(buf, 8), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(d.ReadAt(buf, 10), 0u);
  EXPECT_EQ(d.ReadAt(buf, int64_t{1} << 62), 0u);
  EXPECT_EQ(d.ReadAt(buf, -1), 0u);
}

TEST(Data, RandomOperationsMatchTheModel) {
  std::mt19937 rng(7);
  Data d;
  std::string model;
  for (int i = 0; i < 400; ++i) {
    if (rng() % 5 == 0) {
      int64_t n = rng() % (4 * kBlock);
      d.Resize(n);
      model.resize(static_cast<size_t>(n));
    } else {
      int64_t off = rng() % (4 * kBlock);
      std::string buf(rng() % (kBlock + 10), static_cast<char>('a' + rng() % 26));
      ASSERT_TRUE(d.WriteAt(buf, off));
      Write(model, buf, off);
    }
    ASSERT_EQ(d.size(), static_cast<int64_t>(model.size())) << i;
    int64_t off = model.empty() ? 0 : rng() % model.size();
    std::string got(rng() % (2 * kBlock), '?');
    size_t n = d.ReadAt(got, off);
    ASSERT_EQ(n, std::min(got.size(), model.size() - static_cast<size_t>(off))) << i;
    ASSERT_TRUE(got.substr(0, n) == model.substr(static_cast<size_t>(off), n)) << i;
  }
  EXPECT_TRUE(ReadAll(d) == model);
}
