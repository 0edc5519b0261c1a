#include "patch/apply_patch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/stream_adapters.h"
#include "format/patch_format.h"
#include "support/bad_patches.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::Stream;
using test::to_bytes;

constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

// Serves a byte string; in trickle mode one byte per read, with an
// interruption before every byte. A read after the end was reported is an
// error, so a reader that keeps reading is caught.
class MemoryReader final : public ByteReader {
 public:
  MemoryReader(const Bytes& data, bool trickle) : data_(data), trickle_(trickle) {}

  IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) override {
    if (size == 0) return Err(IoError::with_message(IoErrorKind::kOther, "read of 0 bytes"));
    if (ended_) return Err(IoError::with_message(IoErrorKind::kOther, "read after end"));
    if (trickle_ && (interrupt_ = !interrupt_)) return Err(IoError::os(EINTR));
    std::size_t n = std::min(size, data_.size() - pos_);
    if (trickle_) n = std::min<std::size_t>(n, 1);
    std::copy_n(data_.begin() + pos_, n, dst);
    pos_ += n;
    ended_ = n == 0;
    return n;
  }
  std::size_t pos() const { return pos_; }

 private:
  const Bytes& data_;
  bool trickle_;
  bool interrupt_ = false;
  bool ended_ = false;
  std::size_t pos_ = 0;
};

const Bytes kHello = to_bytes("hello world");

// A valid stream with the bytes it rebuilds, or a bad one with the display
// text of its failure.
struct Case {
  std::string reason;
  Bytes old;
  Bytes stream;
  std::optional<Bytes> rebuilt;
  const char* error = nullptr;
  // Where the reader must have stopped, when it matters.
  std::optional<std::size_t> stops_at = std::nullopt;
};

Case ok(const char* reason, Bytes old, Stream s, Bytes rebuilt) {
  return {reason, std::move(old), std::move(s.bytes), std::move(rebuilt)};
}

// The valid streams of the table below, then every bad stream of
// support/bad_patches.h.
std::vector<Case> cases() {
  Bytes digits_letters = to_bytes("0123456789ABCDEFGHIJ");
  std::vector<Case> all = {
      ok("an empty stream is a valid patch", kHello, Stream{}, {}),
      ok("an empty old file with extra bytes only", {}, Stream{}.entry(0, 3, 0).data("abc"),
         to_bytes("abc")),
      ok("worked example: hello world gains a comma and a bang", kHello,
         Stream{}.entry(5, 8, 5).zeros(5).data(", world!"), to_bytes("hello, world!")),
      ok("worked example: one diff byte wraps, old_seek -4", to_bytes("abcdefgh"),
         Stream{}.entry(8, 0, -4).data(Bytes{0, 0, 0, 0xF4, 0, 0, 0, 0}), to_bytes("abcXefgh")),
      ok("worked example: halves swapped, a first entry that only moves", digits_letters,
         Stream{}.entry(0, 0, 10).entry(10, 0, -20).zeros(10).entry(10, 0, -10).zeros(10),
         to_bytes("ABCDEFGHIJ0123456789")),
      ok("0xFF + 0x02 wraps to 0x01", Bytes{0x02, 0x10},
         Stream{}.entry(2, 0, 0).data(Bytes{0xFF, 0xF0}), Bytes{0x01, 0x00}),
      ok("diff bytes of one entry then extra bytes stay literal", Bytes{1, 2, 3},
         Stream{}.entry(3, 2, 0).data(Bytes{1, 1, 1, 9, 9}), Bytes{2, 3, 4, 9, 9}),
      ok("diff_len 0 at old position L is accepted", kHello,
         Stream{}.entry(0, 0, 11).entry(0, 1, 0).data("z"), to_bytes("z")),
      ok("old_seek to 0 exactly", kHello, Stream{}.entry(3, 0, -3).zeros(3).entry(2, 0, 0).zeros(2),
         to_bytes("helhe")),
      ok("a final old_seek far beyond the old data is never used", kHello,
         Stream{}.entry(1, 0, INT64_MAX - 1).zeros(1), to_bytes("h")),
      ok("a sign-only old_seek moves by 0", kHello,
         Stream{}.words(2, 0, kTop).zeros(2).entry(2, 0, 0).zeros(2), to_bytes("hell")),
      ok("another old file of sufficient length gives other bytes", to_bytes("HELLO WORLD"),
         Stream{}.entry(5, 8, 5).zeros(5).data(", world!"), to_bytes("HELLO, world!")),
  };
  for (test::BadPatch& bad : test::bad_patches()) {
    if (!bad.stream) continue;
    all.push_back({bad.label(), std::move(bad.old), std::move(*bad.stream), std::nullopt, bad.error,
                   bad.stops_at});
  }
  return all;
}

TEST(ApplyPatch, HandBuiltStreams) {
  for (bool trickle : {false, true}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.reason + (trickle ? " (1 byte per read, interrupted)" : ""));
      MemoryReader reader(c.stream, trickle);
      Bytes out;
      auto r = apply_patch(c.old, reader, out);
      if (c.rebuilt) {
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(out, *c.rebuilt);
        EXPECT_EQ(reader.pos(), c.stream.size());
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.error);
      }
      if (c.stops_at) {
        EXPECT_EQ(reader.pos(), *c.stops_at);
      }
      // The growable buffer of the patch operation takes the same bytes.
      MemoryReader again(c.stream, trickle);
      GrowableBytes grown;
      auto g = apply_patch(c.old, again, grown);
      EXPECT_EQ(g.ok(), r.ok());
      if (!g.ok() && !r.ok()) {
        EXPECT_EQ(g.error().display(), r.error().display());
      }
      EXPECT_EQ(Bytes(grown.data(), grown.data() + grown.size()), out);
      // So does a sink, and the reader stops where it stopped.
      MemoryReader streamed(c.stream, trickle);
      Bytes sunk;
      MemorySink sink(sunk);
      auto k = apply_patch(c.old, streamed, sink);
      EXPECT_EQ(k.ok(), r.ok());
      if (!k.ok() && !r.ok()) {
        EXPECT_EQ(k.error().display(), r.error().display());
      }
      if (r.ok()) {
        EXPECT_EQ(sunk, out);
      }
      EXPECT_EQ(streamed.pos(), reader.pos());
    }
  }
}

// A sink that takes `room` bytes and then fails.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(std::size_t room) : room_(room) {}
  IoResult<void> write(ByteView bytes) override {
    if (bytes.size() > room_) return Err(IoError::os(ENOSPC));
    room_ -= bytes.size();
    taken_.insert(taken_.end(), bytes.begin(), bytes.end());
    return {};
  }
  const Bytes& taken() const { return taken_; }

 private:
  std::size_t room_;
  Bytes taken_;
};

TEST(ApplyPatch, IntoASinkInPiecesOfTheBuffer) {
  // New files of several times the sink's 1 MiB buffer reach it whole and
  // in order, in single entries and across many; a sink that fails ends
  // the work with its error, having been given a prefix of the new file.
  const Bytes old = test::random_bytes((3 << 20) + 5, 1);
  const Bytes extra = test::random_bytes((2 << 20) + 7, 2);
  Stream one;
  one.entry(old.size(), extra.size(), 0).zeros(old.size()).data(extra);
  Bytes one_rebuilt = old;
  one_rebuilt.insert(one_rebuilt.end(), extra.begin(), extra.end());
  Stream many;
  Bytes many_rebuilt;
  for (std::size_t at = 0; at + 70001 <= old.size(); at += 70001) {
    many.entry(70000, 3, 1).zeros(70000).data(to_bytes("abc"));
    many_rebuilt.insert(many_rebuilt.end(), old.begin() + at, old.begin() + at + 70000);
    for (char ch : std::string("abc")) many_rebuilt.push_back(static_cast<std::uint8_t>(ch));
  }
  struct Sized {
    const char* name;
    Bytes stream;
    Bytes rebuilt;
  };
  for (const Sized& c : {Sized{"one entry of 5 MiB", one.bytes, one_rebuilt},
                         Sized{"entries of 70 KB", many.bytes, many_rebuilt}}) {
    SCOPED_TRACE(c.name);
    MemoryReader reader(c.stream, false);
    Bytes sunk;
    MemorySink sink(sunk);
    ASSERT_TRUE(apply_patch(old, reader, sink).ok());
    EXPECT_EQ(sunk, c.rebuilt);

    for (std::size_t room : {std::size_t{0}, std::size_t{1} << 20, c.rebuilt.size() - 1}) {
      MemoryReader again(c.stream, false);
      FailingSink failing(room);
      auto r = apply_patch(old, again, failing);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "No space left on device (os error 28)");
      EXPECT_TRUE(std::equal(failing.taken().begin(), failing.taken().end(), c.rebuilt.begin()));
    }
  }
}

// Serves a copy of a byte string in chunks of the given sizes (cycled),
// with an interruption before every chunk when asked. A call after the end
// was reported is an error. `zeros` are stretches of the string (from,
// length) that the chunks declare as zero stretches where they cross them;
// with `poison` their bytes in the copy are overwritten first, so that a
// byte read there shows.
class MemoryChunks final : public ChunkSource {
 public:
  MemoryChunks(const Bytes& data, std::vector<std::size_t> sizes, bool interrupt,
               std::vector<ZeroStretch> zeros = {}, bool poison = false)
      : data_(data), sizes_(std::move(sizes)), interrupt_(interrupt), zeros_(std::move(zeros)) {
    if (poison)
      for (const ZeroStretch& z : zeros_)
        std::fill_n(data_.begin() + static_cast<std::ptrdiff_t>(z.from), z.len, 0xEE);
  }

  IoResult<std::span<std::uint8_t>> next() override {
    if (ended_) return Err(IoError::with_message(IoErrorKind::kOther, "next after end"));
    if (interrupt_ && (interrupted_ = !interrupted_)) return Err(IoError::os(EINTR));
    const std::size_t n = std::min(sizes_[calls_++ % sizes_.size()], data_.size() - pos_);
    std::span<std::uint8_t> chunk(data_.data() + pos_, n);
    chunk_zeros_.clear();
    for (const ZeroStretch& z : zeros_) {
      const std::uint64_t from = std::max<std::uint64_t>(z.from, pos_);
      const std::uint64_t to = std::min<std::uint64_t>(z.from + z.len, pos_ + n);
      if (from < to) chunk_zeros_.push_back({from - pos_, to - from});
    }
    pos_ += n;
    ended_ = n == 0;
    return chunk;
  }
  std::span<const ZeroStretch> zeros() const override { return chunk_zeros_; }

  std::size_t pos() const { return pos_; }

 private:
  Bytes data_;
  std::vector<std::size_t> sizes_;
  bool interrupt_;
  std::vector<ZeroStretch> zeros_;
  std::vector<ZeroStretch> chunk_zeros_;
  bool interrupted_ = false;
  bool ended_ = false;
  std::size_t calls_ = 0;
  std::size_t pos_ = 0;
};

Bytes joined(const std::vector<ByteView>& pieces) {
  Bytes out;
  for (ByteView p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Rebuilding inside the chunks: the outcome of apply_patch, however the
// stream is cut (control records and data split across chunks included).
TEST(ApplyPatchInPlace, SameOutcomeAsApplyPatch) {
  const std::vector<std::pair<std::vector<std::size_t>, bool>> cuts = {
      {{1 << 20}, false}, {{1}, true}, {{7}, false}, {{23, 1, 24, 25}, false}, {{3, 40}, true}};
  for (const auto& [sizes, interrupt] : cuts) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.reason + ", chunks of " + std::to_string(sizes[0]) + "...");
      MemoryChunks chunks(c.stream, sizes, interrupt);
      std::vector<ByteView> pieces;
      auto r = apply_patch_in_place(c.old, chunks, pieces);
      if (c.rebuilt) {
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(joined(pieces), *c.rebuilt);
        EXPECT_EQ(chunks.pos(), c.stream.size());
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.error);
      }
      if (c.stops_at && sizes[0] == 1) {
        EXPECT_EQ(chunks.pos(), *c.stops_at);
      }
    }
  }
}

TEST(ApplyPatchInPlace, ManyEntriesAcrossChunksAndChunkErrors) {
  // Entries of every small length, each record and data run landing at
  // every offset of the chunks, with diff bytes moved over by the removed
  // records (the overlapping, vectorised move-and-add).
  Bytes old = test::random_bytes(5000, 3);
  Stream s;
  Bytes wanted;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < 90; ++n) {
    const std::size_t diff = n * 7 % 61, extra = n % 5;
    s.entry(diff, extra, 3);
    for (std::size_t i = 0; i < diff; ++i) {
      const auto b = static_cast<std::uint8_t>(n * 31 + i);
      s.bytes.push_back(static_cast<std::uint8_t>(b - old[pos + i]));
      wanted.push_back(b);
    }
    Bytes x = test::random_bytes(extra, n);
    s.data(x);
    wanted.insert(wanted.end(), x.begin(), x.end());
    pos += diff + 3;
  }
  for (std::size_t size : {1, 5, 24, 64, 1000, 100000}) {
    MemoryChunks chunks(s.bytes, {size}, false);
    std::vector<ByteView> pieces;
    ASSERT_TRUE(apply_patch_in_place(old, chunks, pieces).ok()) << size;
    EXPECT_EQ(joined(pieces), wanted) << size;
  }
  class Failing final : public ChunkSource {
   public:
    IoResult<std::span<std::uint8_t>> next() override { return Err(IoError::os(EIO)); }
  } failing;
  std::vector<ByteView> pieces;
  auto r = apply_patch_in_place(kHello, failing, pieces);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IoError::os(EIO));
}

// Diff bytes in a zero stretch: the new bytes there are the old ones,
// taken from the old data without reading the stretch, wherever the
// stretches and the chunks' cuts fall.
TEST(ApplyPatchInPlace, DiffBytesInZeroStretchesAreTakenFromTheOldData) {
  const Bytes old = test::random_bytes(400000, 5);
  Bytes d1 = test::random_bytes(250000, 6);
  std::fill(d1.begin() + 100, d1.end() - 100, 0);
  const Bytes x1 = test::random_bytes(1000, 7);
  Stream s;
  s.entry(d1.size(), x1.size(), 1000).data(d1).data(x1);
  const std::size_t d2_at = s.bytes.size() + kControlRecordSize;
  s.entry(100000, 0, 0).zeros(100000);  // ends the stream in zeros
  const std::size_t d1_at = kControlRecordSize;
  MemoryReader reader(s.bytes, false);
  Bytes wanted;
  ASSERT_TRUE(apply_patch(old, reader, wanted).ok());

  // Stretches inside the diff bytes; one also holds the diff bytes of one
  // entry but not the next record.
  const std::vector<ZeroStretch> zeros = {{d1_at + 100, 70000},
                                          {d1_at + 70100, 3000},
                                          {d1_at + 80000, d1.size() - 80100},
                                          {d2_at, 100000}};
  for (const std::vector<std::size_t>& sizes :
       std::vector<std::vector<std::size_t>>{{1 << 20}, {65536}, {4095}, {7, 100003}, {1}}) {
    SCOPED_TRACE(sizes[0]);
    MemoryChunks chunks(s.bytes, sizes, false, zeros);
    std::vector<ByteView> pieces;
    ASSERT_TRUE(apply_patch_in_place(old, chunks, pieces).ok());
    EXPECT_TRUE(joined(pieces) == wanted);
  }
  // In chunks that hold whole stretches, the stretches of at least 4 KiB
  // are never read: poisoned, they change nothing, and the new file takes
  // them from the old data.
  MemoryChunks poisoned(s.bytes, {1 << 20}, false, {zeros[0], zeros[2], zeros[3]}, true);
  std::vector<ByteView> pieces;
  ASSERT_TRUE(apply_patch_in_place(old, poisoned, pieces).ok());
  EXPECT_TRUE(joined(pieces) == wanted);
  std::uint64_t from_old = 0;
  for (ByteView p : pieces)
    if (p.data() >= old.data() && p.data() < old.data() + old.size()) from_old += p.size();
  EXPECT_EQ(from_old, 70000 + (d1.size() - 80100) + 100000);
}

TEST(ApplyPatch, AppendsToWhatTheBufferHolds) {
  Bytes stream = Stream{}.entry(2, 1, 0).zeros(2).data("!").bytes;
  MemoryReader reader(stream, false);
  Bytes out = to_bytes(">>");
  ASSERT_TRUE(apply_patch(kHello, reader, out).ok());
  EXPECT_EQ(out, to_bytes(">>he!"));
}

TEST(ApplyPatch, ReaderErrorsPassThroughUnchanged) {
  class Failing final : public ByteReader {
   public:
    IoResult<std::size_t> read(std::uint8_t*, std::size_t) override {
      return Err(IoError::os(EIO));
    }
  } reader;
  Bytes out;
  auto r = apply_patch(kHello, reader, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IoError::os(EIO));
}

TEST(ApplyPatch, LongEntriesAcrossManyReads) {
  // Large enough for several buffer growths and a long vectorised add.
  Bytes old = test::random_bytes(1 << 20, 1);
  Bytes wanted = test::random_bytes((1 << 20) + 777, 2);
  Stream s;
  s.entry(old.size() - 3, 780, -static_cast<std::int64_t>(old.size() - 3));
  for (std::size_t i = 0; i + 3 < old.size(); ++i)
    s.bytes.push_back(static_cast<std::uint8_t>(wanted[i] - old[i]));
  s.data(Bytes(wanted.end() - 780, wanted.end()));
  MemoryReader reader(s.bytes, false);
  Bytes out;
  ASSERT_TRUE(apply_patch(old, reader, out).ok());
  EXPECT_EQ(out, wanted);
}

TEST(ApplyPatch, MemoryFollowsArrivingBytesNotAnnouncedCounts) {
  const std::size_t arrived = 300000;
  for (auto [diff_len, extra_len] : {std::pair{std::uint64_t{1} << 62, std::uint64_t{0}},
                                     std::pair{std::uint64_t{0}, std::uint64_t{1} << 62}}) {
    Bytes stream = Stream{}.words(diff_len, extra_len, 0).zeros(arrived).bytes;
    MemoryReader reader(stream, false);
    Bytes out;
    auto r = apply_patch(kHello, reader, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "unexpected end of file");
    EXPECT_EQ(out.size(), arrived);
    EXPECT_LE(out.capacity(), 2 * arrived);
  }
}

// Sanitizers reserve large address ranges of their own, so a limit on the
// address space would stop them instead of the buffer.
#ifndef BZDELTA_SANITIZED
TEST(ApplyPatchDeathTest, BufferThatCannotGrowIsOutOfMemory) {
  // An endless stream of extra bytes in a process with little address
  // space: growing must fail as an error, not as an exception or a crash.
  class Endless final : public ByteReader {
   public:
    IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) override {
      if (!header_sent_) {
        header_sent_ = true;
        Bytes h = Stream{}.words(0, kTop - 1, 0).bytes;
        std::copy_n(h.begin(), std::min(size, h.size()), dst);
        return std::min(size, h.size());
      }
      std::fill_n(dst, size, 0x55);
      return size;
    }

   private:
    bool header_sent_ = false;
  };
  auto run = [] {
    rlimit limit{std::size_t{512} << 20, std::size_t{512} << 20};
    setrlimit(RLIMIT_AS, &limit);
    Endless reader;
    Bytes out;
    auto r = apply_patch(kHello, reader, out);
    std::exit(!r.ok() && r.error().display() == "out of memory" ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace bzdelta
