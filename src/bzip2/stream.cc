/*
 * Wraps libbz2's init, run and end calls behind a movable owner. The factories build a State,
 * start libbz2 on it and hand it to a deleter that calls the matching end function. Each compress
 * or decompress call then points the bz_stream at the caller's ranges, makes a single libbz2 call
 * and reports the progress as a Step. Looping until all input is taken is left to the caller.
 */
#include "bzip2/stream.h"

#include <bzlib.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "bzip2/memory.h"

namespace bzdelta::bzip2 {

struct Stream::State {
  // Zeroed, so without an attached cache libbz2 finds null allocator pointers and uses malloc and
  // free.
  bz_stream strm{};
  bool compressing = false;
};

// Picks the end function by the flag, and runs it before the delete because libbz2 frees its own
// arrays through strm.
void Stream::End::operator()(State* state) const {
  if (state->compressing) {
    BZ2_bzCompressEnd(&state->strm);
  } else {
    BZ2_bzDecompressEnd(&state->strm);
  }
  delete state;
}

IoError error_from_code(int code, bool compressing) {
  auto invalid = [](const char* message) {
    return IoError::with_message(IoErrorKind::kInvalidInput, message);
  };
  // Tested before the split by side, so running out of memory reads the same for both.
  if (code == BZ_MEM_ERROR) return IoError::out_of_memory();
  if (compressing) {
    return IoError::with_message(IoErrorKind::kOther,
                                 "bzip2 compression failed (code " + std::to_string(code) + ")");
  }
  switch (code) {
    case BZ_SEQUENCE_ERROR: return invalid("bzip2: sequence of operations invalid");
    case BZ_PARAM_ERROR: return invalid("bzip2: invalid parameters");
    case BZ_DATA_ERROR: return invalid("bzip2: invalid data");
    case BZ_DATA_ERROR_MAGIC: return invalid("bzip2: bz2 header missing");
  }
  return IoError::with_message(IoErrorKind::kOther, "bzip2: unexpected result");
}

IoResult<Stream> Stream::compressor(int work_factor, Bzip2MemoryCache* memory) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return Err(IoError::out_of_memory());
  // Must come before the init call, which already allocates through the stream.
  if (memory != nullptr) memory->attach(state->strm);
  // A failure leaves no compressor to end.
  if (BZ2_bzCompressInit(&state->strm, kBlockSize100k, kVerbosity, work_factor) != BZ_OK)
    return Err(IoError::out_of_memory());
  state->compressing = true;
  // Until here a plain unique_ptr held the state, so a failed init just deletes it; from now on
  // End also ends the libbz2 stream.
  return Stream(std::unique_ptr<State, End>(state.release()));
}

IoResult<Stream> Stream::decompressor(Bzip2MemoryCache* memory) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return Err(IoError::out_of_memory());
  if (memory != nullptr) memory->attach(state->strm);
  if (BZ2_bzDecompressInit(&state->strm, kVerbosity, 0) != BZ_OK)
    return Err(IoError::out_of_memory());
  return Stream(std::unique_ptr<State, End>(state.release()));
}

namespace {

// Points `s` at as much of `in` and `out` as one call takes (its counts are
// 32-bit); gives those two lengths.
std::pair<unsigned, unsigned> point_at(bz_stream& s, ByteView in, std::span<std::uint8_t> out) {
  // With 5 GiB of input (5368709120 bytes), in_len is 4294967295 and the other 1073741825 bytes
  // wait for a later call.
  const auto in_len = static_cast<unsigned>(std::min<std::uint64_t>(in.size(), kMaxCount));
  const auto out_len = static_cast<unsigned>(std::min<std::uint64_t>(out.size(), kMaxCount));
  // libbz2 only reads the input; its interface lacks the const.
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  s.avail_in = in_len;
  s.next_out = reinterpret_cast<char*>(out.data());
  s.avail_out = out_len;
  return {in_len, out_len};
}

}  // namespace

// Once a call has gone out as BZ_FINISH, libbz2 expects the following calls to finish too, with
// exactly the input it has not yet taken, until `ended` is true.
IoResult<Stream::Step> Stream::compress(ByteView in, std::span<std::uint8_t> out, bool finish) {
  bz_stream& s = state_->strm;
  const auto [in_len, out_len] = point_at(s, in, out);
  // Everything is handed over before BZ_FINISH, so the action stays BZ_RUN
  // while more than one call's worth remains.
  const int action = finish && in.size() == in_len ? BZ_FINISH : BZ_RUN;
  const int rc = BZ2_bzCompress(&s, action);
  if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END && rc != BZ_FLUSH_OK)
    return Err(error_from_code(rc, true));
  // libbz2 counts the avail fields down: 1000 bytes offered with avail_in left at 200 means 800
  // consumed.
  return Step{in_len - s.avail_in, out_len - s.avail_out, rc == BZ_STREAM_END};
}

IoResult<Stream::Step> Stream::decompress(ByteView in, std::span<std::uint8_t> out) {
  bz_stream& s = state_->strm;
  const auto [in_len, out_len] = point_at(s, in, out);
  const int rc = BZ2_bzDecompress(&s);
  // A call without progress can still return BZ_OK, giving a Step of zeros; noticing truncated
  // input is up to the caller.
  if (rc != BZ_OK && rc != BZ_STREAM_END) return Err(error_from_code(rc, false));
  return Step{in_len - s.avail_in, out_len - s.avail_out, rc == BZ_STREAM_END};
}

}  // namespace bzdelta::bzip2
