#include "bzip2/parallel_writer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "bzip2/block_encoder.h"
#include "bzip2/format.h"
#include "bzip2/memory.h"
#include "bzip2/stream.h"
#include "common/call_context.h"

namespace bzdelta {

namespace {

constexpr std::size_t kInitialBlockCapacity = std::size_t{1} << 20;

// Memory of a block beyond its input while it is compressed: libbz2's
// arrays for a block of 900,000 bytes (about 7.6 MB) and the output.
constexpr std::size_t kCompressorMemory = std::size_t{17} << 19;  // 8.5 MiB
// The block encoder's: the block, its least rotation and suffix array, then
// the move-to-front values.
constexpr std::size_t kEncoderMemory = std::size_t{7} << 20;

// Input bytes taken into the current block at a time, so that the budget
// is checked often enough.
constexpr std::size_t kTakeStep = std::size_t{1} << 20;

// Blocks whose input takes this many times the coded bytes are mostly long
// runs, which libbz2 sorts slowly and the block encoder in linear time
// (about 0.35 s against 0.05 s for 45 MB of zeros): the encoder makes their
// first attempt. Blocks of some runs, which libbz2 may sort slowly, have the
// encoder as their second attempt; others, on which libbz2's fallback sort
// is the faster (0.13 s against 0.18 s on random bytes), libbz2's fallback.
constexpr std::uint64_t kRunsRatio = 4;
constexpr std::uint64_t kSomeRunsRatio8 = 9;  // in eighths

}  // namespace

// One block: its input bytes, then (once `done`) its bits as a one-block
// stream. Shared between the writer and the job that compresses it, so a
// job never refers to the writer itself.
struct ParallelBzip2Writer::Block {
  PackedBytes input;       // freed when the last attempt ends
  Bytes stream;            // the one-block stream, "BZh9" first
  std::uint64_t bits = 0;  // length of the block's bits, from bit 32 on
  std::uint32_t crc = 0;
  bool ok = false;
  std::size_t cost = 0;  // memory counted against the budget while in flight
  IoError error = IoError::out_of_memory();
  std::atomic<bool> done{false};
  int attempts = 0;        // attempts running; under Shared::mu
  bool hedged = false;     // a second attempt has been started
  bool runs = false;       // mostly long runs (kRunsRatio)
  bool some_runs = false;  // kSomeRunsRatio8
};

struct ParallelBzip2Writer::Shared {
  std::mutex mu;
  std::condition_variable cv;
  Bzip2MemoryCache memory;  // outlives every job's stream
};

namespace {

// Compresses `input` into a one-block stream. May throw std::bad_alloc.
IoResult<void> compress_one_block(const PackedBytes& input, Bytes& out, Bzip2MemoryCache& memory,
                                  int work_factor) {
  BZDELTA_ASSIGN_OR_RETURN(auto stream, bzip2::Stream::compressor(work_factor, &memory));
  // A block holds at most kBlockSymbols coded symbols, each of one input
  // byte or fewer; libbz2 promises its output fits in 1% more plus 600
  // bytes.
  const auto symbols =
      static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), bzip2::kBlockSymbols));
  out.resize(symbols + symbols / 100 + 600 + 64);
  std::size_t produced = 0;
  // The input goes in piece by piece, then the stream is ended; libbz2's
  // output does not depend on how its input is divided.
  IoResult<void> failed = IoResult<void>{};
  auto feed = [&](ByteView in, bool finish) {
    for (;;) {
      auto step = stream.compress(in, std::span<std::uint8_t>(out).subspan(produced), finish);
      if (!step) {
        failed = Err(std::move(step).error());
        return false;
      }
      in = in.subspan(step->consumed);
      produced += step->produced;
      if (finish ? step->ended : in.empty()) return true;
      if (produced == out.size()) out.resize(out.size() * 2);
    }
  };
  Bytes scratch(std::size_t{1} << 16);
  if (!input.for_each(scratch, [&](ByteView piece) { return feed(piece, false); })) return failed;
  if (!feed({}, true)) return failed;
  out.resize(produced);
  return {};
}

// Finds the block bits of a one-block stream: from bit 32 up to the end
// marker, which is followed by the combined CRC (equal to the block CRC for
// a single block) and 0 to 7 zero bits. The end marker overlaps itself only
// by 1 to 3 bits, so at most one padding length fits.
bool locate_block_bits(const Bytes& s, std::uint64_t* bits, std::uint32_t* crc) {
  const std::uint8_t* d = s.data();
  const std::size_t n = s.size();
  const std::uint64_t total = std::uint64_t{n} * 8;
  constexpr std::uint64_t kMin = bzip2::kHeaderBits + bzip2::kTrailerBits * 2;
  if (total < kMin) return false;
  const auto block_crc = static_cast<std::uint32_t>(
      bzip2::read_bits(d, n, bzip2::kHeaderBits + bzip2::kMagicBits, 32));
  for (int pad = 0; pad < 8; ++pad) {
    const std::uint64_t end = total - pad;
    if (bzip2::read_bits(d, n, end, pad) != 0) continue;
    if (bzip2::read_bits(d, n, end - bzip2::kTrailerBits, bzip2::kMagicBits) != bzip2::kEndMagic)
      continue;
    if (bzip2::read_bits(d, n, end - bzip2::kCrcBits, 32) != block_crc) continue;
    *bits = end - bzip2::kTrailerBits - bzip2::kHeaderBits;
    *crc = block_crc;
    return true;
  }
  return false;
}

}  // namespace

ParallelBzip2Writer::ParallelBzip2Writer(FileDescriptor file, ThreadPool& pool, std::size_t budget)
    : file_(std::move(file)),
      pool_(pool),
      shared_(std::make_shared<Shared>()),
      max_in_flight_(2 * pool.size()),
      budget_(budget == 0 ? kInFlightBudget : budget),
      current_(std::make_shared<Block>()) {
  current_->input.reserve(kInitialBlockCapacity);
  bzip2::put_header(out_, bzip2::kLevelDigit);
}

IoResult<std::unique_ptr<ParallelBzip2Writer>> ParallelBzip2Writer::create(FileDescriptor file,
                                                                           ThreadPool& pool,
                                                                           std::size_t budget) {
  return std::unique_ptr<ParallelBzip2Writer>(
      new ParallelBzip2Writer(std::move(file), pool, budget));
}

IoResult<std::unique_ptr<ParallelBzip2Writer>> ParallelBzip2Writer::create(
    std::unique_ptr<ByteSink> sink, ThreadPool& pool, std::size_t budget) {
  std::unique_ptr<ParallelBzip2Writer> writer(
      new ParallelBzip2Writer(FileDescriptor(), pool, budget));
  writer->sink_ = std::move(sink);
  return writer;
}

IoResult<void> ParallelBzip2Writer::fail(IoError error) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(error);
  }
  return Err(error_);
}

IoResult<void> ParallelBzip2Writer::write(ByteView bytes) {
  if (failed_) return Err(error_);
  while (!bytes.empty()) {
    if (call_cancelled()) return fail(cancelled_error());
    // Blocks of long runs take tens of MB of input each: the block being
    // filled counts against the budget too, and waits for older blocks.
    while (!in_flight_.empty() &&
           in_flight_bytes_ + current_->input.memory() + std::min(bytes.size(), kTakeStep) >
               budget_) {
      BZDELTA_TRY(drain(in_flight_.size() - 1));
    }
    bool ended = false;
    const std::size_t k = cutter_.take(bytes.first(std::min(bytes.size(), kTakeStep)), &ended);
    current_->input.append(bytes.first(k));
    bytes = bytes.subspan(k);
    if (ended) BZDELTA_TRY(submit_current(cutter_.ended_block_symbols()));
  }
  return {};
}

IoResult<void> ParallelBzip2Writer::submit_current(std::uint32_t symbols) {
  std::shared_ptr<Block> next = std::make_shared<Block>();
  next->input.reserve(kInitialBlockCapacity);
  in_flight_.push_back(current_);
  std::shared_ptr<Block> block = std::move(current_);
  current_ = std::move(next);
  queued_ += block->input.size();
  block->runs = block->input.size() >= kRunsRatio * symbols;
  block->some_runs = 8 * block->input.size() >= kSomeRunsRatio8 * symbols;
  block->cost = block->input.memory() + (block->runs ? kEncoderMemory : kCompressorMemory);
  in_flight_bytes_ += block->cost;
  // Early, the second attempt is only made while the blocks in flight take
  // at most half the budget, so that it does not raise the most memory that
  // the compression holds at once.
  const std::size_t second_memory = block->some_runs ? kEncoderMemory : kCompressorMemory;
  const bool near_end = !block->runs && expected_ > 0 &&
                        expected_ < queued_ + block->input.size() &&
                        in_flight_bytes_ + second_memory <= budget_ / 2;
  if (near_end) {
    block->cost += second_memory;
    in_flight_bytes_ += second_memory;
  }
  block->attempts = 1;  // no job sees the block yet
  if (!start_attempt(block, false)) {
    // Not queued: compress it here.
    attempt(*block, *shared_, false);
  } else if (near_end) {
    hedge(block);
  }
  // Within the count, and within the budget unless it is the only one.
  while (in_flight_.size() > 1 && in_flight_bytes_ > budget_) {
    BZDELTA_TRY(drain(in_flight_.size() - 1));
  }
  return drain(max_in_flight_);
}

IoResult<void> ParallelBzip2Writer::drain(std::size_t keep) {
  for (;;) {
    while (!in_flight_.empty() && in_flight_.front()->done.load(std::memory_order_acquire)) {
      std::shared_ptr<Block> block = std::move(in_flight_.front());
      in_flight_.pop_front();
      in_flight_bytes_ -= block->cost;
      if (!failed_) {
        auto r = emit(*block);
        if (!r) return r;
      }
    }
    if (in_flight_.size() <= keep) {
      if (failed_) return Err(error_);
      return {};
    }
    const Block& front = *in_flight_.front();
    pool_.help_until(shared_->mu, shared_->cv,
                     [&front] { return front.done.load(std::memory_order_acquire); });
  }
}

IoResult<void> ParallelBzip2Writer::emit(Block& block) {
  if (!block.ok) return fail(block.error);
  out_.append(block.stream.data(), block.stream.size(), bzip2::kHeaderBits, block.bits);
  combined_crc_ = bzip2::combine_crc(combined_crc_, block.crc);
  Bytes().swap(block.stream);
  return write_out();
}

IoResult<void> ParallelBzip2Writer::write_out() {
  auto r = sink_ ? sink_->write(out_.whole_bytes()) : write_all(file_.get(), out_.whole_bytes());
  out_.drop_whole_bytes();
  if (!r) return fail(std::move(r).error());
  return {};
}

IoResult<void> ParallelBzip2Writer::finish() {
  if (failed_) return Err(error_);
  if (finished_) return {};
  if (call_cancelled()) return fail(cancelled_error());
  if (!current_->input.empty()) BZDELTA_TRY(submit_current(cutter_.current_symbols()));
  // Nothing more is coming, so cores are free: every block still being
  // compressed gets a second attempt, and the first to end gives the bits
  // (the same either way). On repetitive blocks, where libbz2 spends its
  // budget before it falls back, this shortens the wait for the last
  // blocks.
  for (const std::shared_ptr<Block>& block : in_flight_) hedge(block);
  BZDELTA_TRY(drain(0));
  bzip2::put_trailer(out_, combined_crc_);
  BZDELTA_TRY(write_out());
  finished_ = true;
  return {};
}

void ParallelBzip2Writer::release() {
  if (released_) return;
  released_ = true;
  // An unfinished stream gets neither its last blocks nor its end, so what
  // reached the file does not decode. Jobs own what they touch; waiting
  // only keeps the pool from working on blocks nobody will write.
  failed_ = true;
  (void)drain(0);
  file_.reset();
}

void ParallelBzip2Writer::hedge(const std::shared_ptr<Block>& block) {
  if (block->hedged || block->runs) return;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (block->done.load(std::memory_order_relaxed)) return;
    ++block->attempts;
  }
  block->hedged = true;
  if (!start_attempt(block, true)) end_attempt(*block, *shared_, nullptr);
}

bool ParallelBzip2Writer::start_attempt(const std::shared_ptr<Block>& block, bool second) {
  // A call given one thread compresses every block on its own thread, once.
  if (pool_.size() <= 1) return false;
  std::shared_ptr<Shared> shared = shared_;
  try {
    // The attempt that loses a block's race runs on after the writer is done.
    pool_.submit_outliving([block, shared, second] { attempt(*block, *shared, second); });
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void ParallelBzip2Writer::attempt(Block& b, Shared& shared, bool second) {
  // A second attempt that waited in the queue until the first had ended.
  if (b.done.load(std::memory_order_acquire)) return end_attempt(b, shared, nullptr);
  Outcome outcome;
  try {
    std::optional<Bytes> encoded;
    if (second ? b.some_runs && !b.runs : b.runs) {
      // The encoder's arrays are its own: libbz2's kept ones go back first,
      // so that the two do not add up.
      shared.memory.trim();
      try {
        encoded = bzip2::encode_one_block(b.input);
      } catch (const std::bad_alloc&) {
        // libbz2 may still find room in its cache.
      }
    }
    IoResult<void> r = IoResult<void>{};
    if (encoded) {
      outcome.stream = std::move(*encoded);
    } else {
      r = compress_one_block(b.input, outcome.stream, shared.memory,
                             second ? bzip2::kFallbackWorkFactor : bzip2::kWorkFactor);
    }
    if (!r) {
      outcome.error = std::move(r).error();
    } else if (locate_block_bits(outcome.stream, &outcome.bits, &outcome.crc)) {
      outcome.ok = true;
    } else {
      outcome.error =
          IoError::with_message(IoErrorKind::kOther, "bzip2 compression failed (block not found)");
    }
  } catch (const std::bad_alloc&) {
    outcome.ok = false;
  }
  end_attempt(b, shared, &outcome);
}

void ParallelBzip2Writer::end_attempt(Block& b, Shared& shared, Outcome* outcome) {
  PackedBytes input;  // freed after the lock is given up
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    --b.attempts;
    // The first attempt to succeed gives the block its bits; when none
    // does, the last to end (even one that never ran) marks it failed.
    const bool ok = outcome != nullptr && outcome->ok;
    // A failed attempt's error stands unless another attempt succeeds.
    if (!b.done.load(std::memory_order_relaxed) && outcome != nullptr && !outcome->ok)
      b.error = outcome->error;
    if (!b.done.load(std::memory_order_relaxed) && (ok || b.attempts == 0)) {
      b.ok = ok;
      if (ok) {
        b.stream.swap(outcome->stream);
        b.bits = outcome->bits;
        b.crc = outcome->crc;
      }
      b.done.store(true, std::memory_order_release);
    }
    if (b.attempts == 0) std::swap(input, b.input);
  }
  shared.cv.notify_all();
}

}  // namespace bzdelta
