// The chunked bytes against a plain string model.
#include "vfs/memvfs/data.h"

#include <gtest/gtest.h>

#include <random>

using velmora::memvfs::Data;

namespace {

constexpr int64_t K = Data::kChunk;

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

TEST(Data, EdgesOfChunks) {
  struct Step {
    const char* what;
    int64_t off;     // a write of `len` bytes of `fill` at `off`; or, with len < 0, a resize to `off`
    int64_t len;
    char fill;
  };
  const Step steps[] = {
      {"write inside the first chunk", 10, 5, 'a'},
      {"write across a chunk boundary", K - 3, 7, 'b'},
      {"write far past the end leaves a hole", 3 * K + 1, 4, 'c'},
      {"write spanning several chunks", K / 2, 2 * K, 'd'},
      {"shrink into a chunk", K + 100, -1, 0},
      {"grow again: the cut bytes read as zeros", 2 * K + 7, -1, 0},
      {"shrink to a chunk boundary", K, -1, 0},
      {"write at the old end", K, 3, 'e'},
      {"empty write past the end grows", 4 * K, 0, 'f'},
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
      d.WriteAt(buf, s.off);
      Write(model, buf, s.off);
    }
    ASSERT_EQ(d.size(), static_cast<int64_t>(model.size())) << s.what;
    ASSERT_TRUE(ReadAll(d) == model) << s.what;
  }
}

TEST(Data, ReadsPastTheEndAndPartialReads) {
  Data d;
  d.WriteAt("0123456789", 0);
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
      int64_t n = rng() % (4 * K);
      d.Resize(n);
      model.resize(static_cast<size_t>(n));
    } else {
      int64_t off = rng() % (4 * K);
      std::string buf(rng() % (K + 10), static_cast<char>('a' + rng() % 26));
      d.WriteAt(buf, off);
      Write(model, buf, off);
    }
    ASSERT_EQ(d.size(), static_cast<int64_t>(model.size())) << i;
    int64_t off = model.empty() ? 0 : rng() % model.size();
    std::string got(rng() % (2 * K), '?');
    size_t n = d.ReadAt(got, off);
    ASSERT_EQ(n, std::min(got.size(), model.size() - static_cast<size_t>(off))) << i;
    ASSERT_TRUE(got.substr(0, n) == model.substr(static_cast<size_t>(off), n)) << i;
  }
  EXPECT_TRUE(ReadAll(d) == model);
}
