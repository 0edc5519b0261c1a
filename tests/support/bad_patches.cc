/*
 * Builds a table of patch files that must be rejected, each paired with its old file and the exact
 * error text expected. Faults come in two layers. For a fault in the patch stream, a hand-built
 * stream is compressed whole, so the bzip2 layer is intact and the error has to come from reading
 * the records. For a fault in the bzip2 layer, the raw file is given directly, mostly as a copy of
 * a valid compressed patch with one byte changed.
 */
#include "support/bad_patches.h"

#include <cstdint>
#include <utility>

#include "format/patch_format.h"
#include "support/bzip2_helpers.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace bzdelta::test {

namespace {

// Bit 63 alone, the sign bit if the word were read as signed. Two such counts add up to 2^64,
// which wraps to 0 in 64 bits, so a sum that is not checked for overflow would look like an empty
// entry.
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

// A case whose fault is in the patch stream. The name, reason and error are kept as bare pointers,
// so pass string literals or other text that outlives the table. Leave stops_at out unless the
// case also fixes how many stream bytes a reader may consume before it fails.
BadPatch in_stream(const char* name, const char* reason, const Bytes& old, Stream s,
                   const char* error, std::optional<std::size_t> stops_at = std::nullopt) {
  // Compressed before the return statement moves the bytes out of the stream; the other way round
  // the file would be built from a moved-from buffer.
  Bytes file = bzip2(s.bytes);
  return {name, reason, old, std::move(s.bytes), std::move(file), error, stops_at};
}

// A case whose fault is in the compressed file itself. The stream stays nullopt, which tells tests
// that work on bare patch streams that there is none to run here.
BadPatch in_file(const char* name, const char* reason, const Bytes& old, Bytes file,
                 const char* error) {
  return {name, reason, old, std::nullopt, std::move(file), error, std::nullopt};
}

}  // namespace

// Each call builds the whole table anew and returns it by value, so a caller may change its copy.
// The order of checks matters to the expected errors: a count overflow is found before any data is
// read, and missing data is reported before a bad old range.
std::vector<BadPatch> bad_patches() {
  // With no old bytes at all, a diff_len of 1 is already out of range.
  const Bytes none;
  const Bytes hello = to_bytes("hello world");                                       // L = 11
  const Bytes old = to_bytes("the old file: 0123456789abcdefghijklmnopqrstuvwxyz");  // L = 50
  // Cases over the 50-byte file state their limits through L. Those over the 11-byte file write
  // them out, so 12 there means one past its end and has to change if that text does.
  const std::uint64_t L = old.size();

  // "hello world" to "hello, world!".
  const Stream hello_stream = Stream{}.entry(5, 8, 5).zeros(5).data(", world!");
  // The stream is a 24-byte record, 5 zero diff bytes that copy "hello" unchanged, and 8 extra
  // bytes. The seek then moves the old position from 5 to 10, inside the 11-byte old file.
  const Bytes hello_file = bzip2(hello_stream.bytes);
  // Works on a copy, so each case starts from the undamaged file. An offset past the end throws
  // instead of writing outside the buffer.
  auto hello_with = [&](std::size_t at, std::uint8_t value) {
    Bytes p = hello_file;
    p.at(at) = value;
    return p;
  };
  // XOR with a one-bit mask changes the byte whatever its value, so the result cannot equal the
  // valid file by chance.
  auto hello_flipped = [&](std::size_t at) { return hello_with(at, hello_file.at(at) ^ 0x20); };
  // Four zero diff bytes copy "the " from the old file and three extra bytes add "new", so
  // undamaged this patch gives "the new".
  const Bytes valid = bzip2(Stream{}.entry(4, 3, 0).zeros(4).data("new").bytes);
  Bytes bad_crc = valid;
  // The 4-byte stream header and the 6-byte block marker come first, so the checksum starts at
  // byte 10, on a byte boundary.
  bad_crc[10] ^= 0x01;  // first byte of the block's stored checksum
  Bytes bad_combined = valid;
  // The 32-bit checksum is followed by at most 7 padding bits, so the next-to-last byte lies
  // wholly inside it. The last byte may hold padding, where a flip need not be noticed.
  bad_combined[bad_combined.size() - 2] ^= 0x10;  // inside the stream's checksum

  // Two rules set the stream errors. Running out of patch data or of old bytes is an unexpected
  // end of file; an overflowing count sum, or a seek to below 0 or beyond the signed 64-bit range,
  // is invalid data. With diff_len 3 and old_seek -4 the position becomes 0 + 3 - 4 = -1, so it is
  // invalid; after one diff byte, a seek of 2^63 - 1 gives 2^63, one too many. Where diff_len is
  // 2^63 and 19 bytes follow, the reader must consume 24 + 19 = 43 bytes before failing.
  return {
      // The bzip2 layer.
      in_file("empty-file", "zero bytes: no bzip2 stream at all", hello, {}, kEofInStream),
      in_file("not-bzip2", "a file that is not a bzip2 stream", old,
              to_bytes("PK\x03\x04 not bzip2"), kBzip2HeaderMissing),
      in_file("signature-first-letter", "the signature's first letter wrong", hello,
              hello_with(0, 'X'), kBzip2HeaderMissing),
      in_file("signature-lower-case-letter", "the signature's lower-case letter upper-cased", hello,
              hello_with(2, 'H'), kBzip2HeaderMissing),
      in_file("block-size-digit-0-alone", "the block-size digit must be 1 to 9, here 0", old,
              to_bytes("BZh0"), kBzip2HeaderMissing),
      in_file("block-size-digit-0", "a whole stream whose block-size digit is 0", hello,
              hello_with(3, '0'), kBzip2HeaderMissing),
      in_file("block-size-digit-past-9", "the character after '9' as block-size digit", hello,
              hello_with(3, ':'), kBzip2HeaderMissing),
      in_file("header-only", "a bzip2 header and nothing after it", old, to_bytes("BZh9"),
              kEofInStream),
      in_file("block-checksum", "one bit of the block's stored checksum flipped", old, bad_crc,
              kBzip2InvalidData),
      in_file("block-checksum-byte", "a bit of the first byte of the block checksum flipped", hello,
              hello_flipped(10), kBzip2InvalidData),
      in_file("compressed-data", "a bit in the middle of the compressed data flipped", hello,
              hello_flipped(hello_file.size() / 2), kBzip2InvalidData),
      in_file("stream-checksum", "one bit of the whole-stream checksum flipped", old, bad_combined,
              kBzip2InvalidData),
      in_file("stream-checksum-byte", "a bit of the next-to-last byte of the file flipped", hello,
              hello_flipped(hello_file.size() - 2), kBzip2InvalidData),

      // The stream ends before what it announced.
      in_stream("control-record-1-byte", "the stream ends 1 byte into a control record", hello,
                Stream{}.entry(0, 1, 0).data("x").data(Bytes{5}), kUnexpectedEof),
      in_stream("control-record-23-bytes", "the only control record is 23 bytes long", hello,
                Stream{}.entry(0, 1, 0).cut(1), kUnexpectedEof),
      in_stream("control-record-cut", "the stream ends 23 bytes into a second control record", old,
                Stream{}.entry(1, 0, 0).zeros(1).entry(0, 0, 0).cut(1), kUnexpectedEof),
      in_stream("diff-bytes-cut", "the stream ends inside the diff bytes", hello,
                Stream{}.entry(5, 0, 0).zeros(4), kUnexpectedEof),
      in_stream("extra-bytes-cut", "the stream ends inside the extra bytes", hello,
                Stream{}.entry(2, 3, 0).zeros(2).data("ab"), kUnexpectedEof),
      in_stream("last-extra-byte-cut", "a valid patch without its last extra byte", hello,
                Stream{hello_stream}.cut(1), kUnexpectedEof),
      in_stream("short-before-bad-range", "a short stream is reported before a bad old range",
                hello, Stream{}.entry(20, 0, 0).zeros(19), kUnexpectedEof),
      in_stream("announced-2^40-delivers-4k",
                "a terabyte of extra bytes announced, 4 KiB "
                "delivered",
                old, Stream{}.words(0, std::uint64_t{1} << 40, 0).zeros(4096), kUnexpectedEof),
      in_stream("announced-2^62-diff-delivers-1m", "2^62 diff bytes announced, 1 MiB delivered",
                old, Stream{}.words(std::uint64_t{1} << 62, 0, 0).zeros(1 << 20), kUnexpectedEof),

      // Counts with the top bit set, and counts whose sum overflows.
      in_stream("diff-count-top-bit",
                "a diff_len word with bit 63 set is a count of 2^63 or "
                "more",
                old, Stream{}.words(kTop | 5, 0, 0).zeros(5), kUnexpectedEof),
      in_stream("diff-count-2^63-reads-the-rest",
                "diff_len 2^63: the rest is appended, then "
                "the stream ends",
                hello, Stream{}.words(kTop, 0, 0).data("all of this is read"), kUnexpectedEof,
                kControlRecordSize + 19),
      in_stream("extra-count-top-bit",
                "an extra_len word with bit 63 set, like a negative "
                "count",
                old, Stream{}.words(0, kTop | 1, 0).data("x"), kUnexpectedEof),
      in_stream("counts-both-top-bit", "two counts of 2^63 overflow their sum", old,
                Stream{}.words(kTop, kTop, 0).zeros(64), kInvalidData),
      in_stream("counts-both-top-bit-unread",
                "counts of 2^63 each overflow before any data is "
                "read",
                hello, Stream{}.words(kTop, kTop, 0).data("data that must stay unread"),
                kInvalidData, kControlRecordSize),
      in_stream("counts-sum-overflow", "UINT64_MAX + 1 wraps to 0 in 64 bits", old,
                Stream{}.words(UINT64_MAX, 1, 0), kInvalidData),
      in_stream("counts-sum-overflow-late", "the overflow in a later entry, after a good one", old,
                Stream{}.entry(2, 0, 0).zeros(2).words(1, UINT64_MAX, 0).zeros(8), kInvalidData),

      // Old ranges and positions outside the old file.
      in_stream("empty-old-file-diff-byte", "an empty old file has no byte to add to", none,
                Stream{}.entry(1, 0, 0).data("a"), kUnexpectedEof),
      in_stream("old-range-past-end", "diff_len one beyond the old file", old,
                Stream{}.entry(L + 1, 0, 0).zeros(L + 1), kUnexpectedEof),
      in_stream("diff-region-past-end", "a first entry of diff_len L + 1", hello,
                Stream{}.entry(12, 0, 0).zeros(12), kUnexpectedEof),
      in_stream("old-range-past-end-after-seek", "a seek to L, then one byte of old data", old,
                Stream{}.entry(0, 0, L).entry(1, 0, 0).zeros(1), kUnexpectedEof),
      in_stream("old-range-not-padded", "an old range past the end is not padded with zeros", hello,
                Stream{}.entry(0, 0, 8).entry(4, 0, 0).zeros(4), kUnexpectedEof),
      in_stream("old-position-beyond-end-no-diff",
                "an old position of L + 1 fails even without "
                "diff",
                old, Stream{}.entry(0, 0, L + 1).entry(0, 1, 0).data("z"), kUnexpectedEof),
      in_stream("old-position-L+1-no-diff", "diff_len 0 at old position L + 1 is out of range",
                hello, Stream{}.entry(0, 0, 12).entry(0, 1, 0).data("z"), kUnexpectedEof),
      in_stream("old-position-below-zero", "old_seek one below the start of the old file", old,
                Stream{}.entry(3, 0, -4).zeros(3), kInvalidData),
      in_stream("old-seek-below-zero-short-old", "old_seek below 0 over an 11-byte old file", hello,
                Stream{}.entry(3, 0, -4).zeros(3), kInvalidData),
      in_stream("old-seek-below-zero-after-1", "old_seek -2 after one diff byte", hello,
                Stream{}.entry(1, 0, -2).zeros(1), kInvalidData),
      in_stream("old-position-far-below-zero", "old_seek of -(2^63 - 1)", old,
                Stream{}.entry(0, 0, -INT64_MAX), kInvalidData),
      in_stream("old-position-near-2^63", "a seek to 2^63 - 1, then one old byte", old,
                Stream{}.entry(0, 0, INT64_MAX).entry(1, 0, 0).zeros(1), kUnexpectedEof),
      in_stream("old-seek-overflow", "old end 1 + old_seek 2^63 - 1 leaves the signed range", old,
                Stream{}.entry(1, 0, INT64_MAX).zeros(1), kInvalidData),
      in_stream("old-seek-overflow-short-old", "the same overflow over an 11-byte old file", hello,
                Stream{}.entry(1, 0, INT64_MAX).zeros(1), kInvalidData),
  };
}

}  // namespace bzdelta::test
