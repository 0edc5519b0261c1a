#include "bzip2/parallel_reader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "bzip2/bits.h"
#include "bzip2/block_decoder.h"
#include "bzip2/blocks.h"
#include "bzip2/format.h"
#include "bzip2/stream.h"
#include "common/growable_bytes.h"

namespace bzdelta {

namespace {

// No block of a valid stream comes near this (900,000 symbols of at most 20
// bits each, plus tables); a longer stretch without a marker is damage.
constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{8} << 20;

}  // namespace

// What the reader shares with the jobs on the pool, which may outlive it.
struct ParallelBzip2Reader::Shared {
  explicit Shared(std::uint64_t memory_limit) : budget(memory_limit) {}

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  DecodeBudget budget;
  std::atomic<std::uint64_t> front{0};  // seq of the block the consumer waits for
};

// One block: the compressed bytes that hold it, then (once `done`) what it
// decodes to. Shared with the job that decodes it.
struct ParallelBzip2Reader::Job {
  explicit Job(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  ~Job() { shared->budget.uncharge(output_charge); }

  std::shared_ptr<Shared> shared;
  std::uint64_t seq = 0;                         // position in the stream, from 0
  std::shared_ptr<ReadWindow::Stretch> stretch;  // holds `input`
  ByteView input;                                // bytes holding the block's bits
  std::uint64_t first_bit = 0;                   // of the block within `input`
  std::uint64_t bits = 0;
  std::uint32_t crc = 0;  // the block's stored checksum
  std::uint8_t level = 9;
  std::uint64_t end_offset = 0;  // file offset just past the block
  GrowableBytes output;
  // Stretches of `output` that are zeros and were never written (only
  // from the block decoder).
  std::vector<ZeroStretch> zeros;
  std::size_t produced = 0;  // decoded bytes, also of a deferred try
  std::size_t output_charge = 0;
  bool ok = false;
  bool deferred = false;  // stopped for the memory limit; input kept
  std::atomic<bool> done{false};
};

// Decodes `job` as a one-block stream: header, the block's bits, an end
// marker and the block's checksum as the combined one. Succeeds only when
// libbz2 reports the end of that stream having consumed all of it. Every
// kParallelDecodeStep bytes the memory limit is looked at: over it, a block
// that is not the one the consumer waits for stops, and the one it waits for
// gives back the arrays that no stream uses.
namespace {

// The output guess of both decoders: pages of the output that are never
// written cost nothing, so it may be generous; growing moves no bytes.
bool reserve_first(GrowableBytes& out, std::size_t compressed) {
  return out.reserve(std::max<std::size_t>(std::size_t{1} << 20, compressed * 8));
}

// Doubles the output room once it is full; false when it cannot grow.
bool grow_full(GrowableBytes& out, std::size_t produced) {
  if (produced < out.capacity()) return true;
  return out.capacity() <= std::numeric_limits<std::size_t>::max() / 2 &&
         out.reserve(out.capacity() * 2);
}

}  // namespace

// Decodes `job` with the block decoder, with the bookkeeping of the libbz2
// path below; nullopt when the decoder refuses the block, with nothing of
// its output kept or charged.
std::optional<ParallelBzip2Reader::Decoded> ParallelBzip2Reader::decode_own(Job& job,
                                                                            Shared& shared) {
  const auto oldest = [&] { return job.seq <= shared.front.load(std::memory_order_acquire); };
  const auto refuse = [&]() -> std::optional<Decoded> {
    shared.budget.uncharge(job.output_charge);
    job.produced = 0;
    return std::nullopt;
  };
  bzip2::BlockDecoder decoder(&shared.budget.memory());
  if (!decoder.start(job.input.data(), job.input.size(), job.first_bit, job.bits, job.level))
    return refuse();
  GrowableBytes& out = job.output;
  // Fresh memory reads as zeros, so that runs of zeros need not be stored.
  const bool zeroed = out.capacity() == 0;
  if (!reserve_first(out, job.input.size())) return Decoded::kBad;
  std::size_t& produced = job.produced;
  produced = 0;
  for (;;) {
    const std::size_t room = std::min(out.capacity() - produced, kParallelDecodeStep);
    bzip2::BlockDecoder::Step step;
    if (!decoder.produce(std::span<std::uint8_t>(out.data() + produced, room), &step, zeroed))
      return refuse();
    produced += step.produced;
    job.output_charge += step.produced;
    shared.budget.charge(step.produced);
    if (step.ended) break;
    if (shared.cancelled.load(std::memory_order_relaxed)) return Decoded::kBad;
    if (shared.budget.over_limit()) {
      if (!oldest()) return Decoded::kDeferred;
      shared.budget.memory().trim();
    }
    if (!grow_full(out, produced)) return Decoded::kBad;
  }
  out.set_size(produced);
  const auto zeros = decoder.zero_stretches();
  job.zeros.assign(zeros.begin(), zeros.end());
  return Decoded::kOk;
}

ParallelBzip2Reader::Decoded ParallelBzip2Reader::decode(Job& job, Shared& shared) {
  const auto oldest = [&] { return job.seq <= shared.front.load(std::memory_order_acquire); };
  if (shared.budget.over_limit() && !oldest()) return Decoded::kDeferred;
  if (const std::optional<Decoded> own = decode_own(job, shared)) return *own;
  bzip2::BitWriter w;
  w.reserve(job.input.size() + 16);
  bzip2::put_header(w, job.level);
  w.append(job.input.data(), job.input.size(), job.first_bit, job.bits);
  bzip2::put_trailer(w, job.crc);
  const ByteView stream = w.whole_bytes();

  auto strm = bzip2::Stream::decompressor(&shared.budget.memory());
  if (!strm) return Decoded::kBad;
  ByteView in = stream;
  GrowableBytes& out = job.output;
  if (!reserve_first(out, stream.size())) return Decoded::kBad;
  std::size_t& produced = job.produced;
  produced = 0;
  for (;;) {
    const std::size_t room = std::min(out.capacity() - produced, kParallelDecodeStep);
    auto step = strm->decompress(in, std::span<std::uint8_t>(out.data() + produced, room));
    if (!step) return Decoded::kBad;
    in = in.subspan(step->consumed);
    produced += step->produced;
    job.output_charge += step->produced;
    shared.budget.charge(step->produced);
    if (step->ended) break;
    if (shared.cancelled.load(std::memory_order_relaxed)) return Decoded::kBad;
    if (shared.budget.over_limit()) {
      if (!oldest()) return Decoded::kDeferred;
      shared.budget.memory().trim();
    }
    if (produced == out.capacity()) {
      if (!grow_full(out, produced)) return Decoded::kBad;
    } else if (step->produced < room && in.empty()) {
      return Decoded::kBad;  // wants more than the block's bits
    }
  }
  out.set_size(produced);
  return in.empty() ? Decoded::kOk : Decoded::kBad;
}

void ParallelBzip2Reader::run(Job& job) {
  Shared& shared = *job.shared;
  Decoded d = Decoded::kBad;
  if (!shared.cancelled.load(std::memory_order_relaxed)) {
    try {
      d = decode(job, shared);
    } catch (const std::bad_alloc&) {
      d = Decoded::kBad;
    }
  }
  job.ok = d == Decoded::kOk;
  job.deferred = d == Decoded::kDeferred;
  if (!job.ok) {
    job.output.release();
    shared.budget.uncharge(job.output_charge);
  }
  if (!job.deferred) {
    job.input = {};
    job.stretch.reset();
  }
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    job.done.store(true, std::memory_order_release);
  }
  shared.cv.notify_all();
}

ParallelBzip2Reader::ParallelBzip2Reader(int fd, std::uint64_t file_size,
                                         const ProgressCallback* progress, ThreadPool& pool,
                                         std::uint64_t memory_limit)
    : pool_(pool),
      shared_(std::make_shared<Shared>(memory_limit)),
      max_in_flight_(2 * pool.size()),
      meter_(progress, ProgressPhase::kApplying, file_size),
      window_(fd, std::shared_ptr<DecodeBudget>(shared_, &shared_->budget)) {}

ParallelBzip2Reader::ParallelBzip2Reader(ByteView source, const ProgressCallback* progress,
                                         ThreadPool& pool, std::uint64_t memory_limit)
    : pool_(pool),
      shared_(std::make_shared<Shared>(memory_limit)),
      max_in_flight_(2 * pool.size()),
      meter_(progress, ProgressPhase::kApplying, source.size()),
      window_(source, std::shared_ptr<DecodeBudget>(shared_, &shared_->budget)) {}

ParallelBzip2Reader::~ParallelBzip2Reader() {
  // Jobs own their data; cancelling only spares the pool work nobody needs.
  shared_->cancelled.store(true);
}

IoResult<std::size_t> ParallelBzip2Reader::give_up() {
  gave_up_ = true;
  shared_->cancelled.store(true);
  current_.reset();
  queue_.clear();
  window_.release();
  return Err(IoError::with_message(IoErrorKind::kOther, "parallel bzip2 decoding gave up"));
}

bool ParallelBzip2Reader::read_more() {
  // A new stretch keeps the bytes from the current block (or the scan) on.
  return window_.read_more((in_block_ ? block_start_ : scan_from_) / 8);
}

bool ParallelBzip2Reader::next_marker() {
  if (!header_checked_) {
    while (window_.view().size() < bzip2::kHeaderBytes)
      if (!read_more()) return false;
    if (!bzip2::is_stream_header(window_.view().data())) return false;
    level_ = window_.view()[3];
    header_checked_ = true;
    scan_from_ = bzip2::kHeaderBits;
  }
  for (;;) {
    const std::uint64_t base = window_.base() * 8;
    bzip2::Marker m;
    std::uint64_t resume = 0;
    const ByteView window = window_.view();
    if (bzip2::find_marker(window.data(), window.size(), scan_from_ - base, &m, &resume)) {
      const std::uint64_t at = base + m.bit;
      if (!in_block_) {
        // The serial decoder reads the first marker right after the header.
        if (at != bzip2::kHeaderBits) return false;
      } else if (!queue_block(block_start_, at)) {
        return false;
      }
      if (m.end) {
        // The combined checksum follows the end marker; nothing after it is
        // looked at.
        const std::uint64_t crc_bit = at + bzip2::kMagicBits;
        while ((crc_bit + bzip2::kCrcBits + 7) / 8 > window_.base() + window_.view().size())
          if (!read_more()) return false;
        const ByteView rest = window_.view();
        stored_combined_ = static_cast<std::uint32_t>(bzip2::read_bits(
            rest.data(), rest.size(), crc_bit - window_.base() * 8, bzip2::kCrcBits));
        stream_end_ = (crc_bit + bzip2::kCrcBits + 7) / 8;
        end_found_ = true;
        in_block_ = false;
        window_.release();
        return true;
      }
      in_block_ = true;
      block_start_ = at;
      scan_from_ = at + 1;
      return true;
    }
    scan_from_ = base + resume;
    const std::uint64_t from = in_block_ ? block_start_ : scan_from_;
    if (scan_from_ - from > kMaxBlockBytes * 8) return false;
    if (!read_more()) return false;
  }
}

bool ParallelBzip2Reader::queue_block(std::uint64_t begin, std::uint64_t end) {
  // A block holds at least its marker and checksum.
  if (end - begin < bzip2::kMagicBits + bzip2::kCrcBits) return false;
  std::shared_ptr<Job> job;
  try {
    job = std::make_shared<Job>(shared_);
    job->seq = next_seq_;
    const std::uint64_t first_byte = begin / 8;
    const std::uint64_t last_byte = (end + 7) / 8;
    const auto from = static_cast<std::size_t>(first_byte - window_.base());
    const auto to = static_cast<std::size_t>(last_byte - window_.base());
    job->stretch = window_.stretch();
    job->input = window_.view().subspan(from, to - from);
    job->first_bit = begin - first_byte * 8;
    job->bits = end - begin;
    job->crc = static_cast<std::uint32_t>(bzip2::read_bits(job->input.data(), job->input.size(),
                                                           job->first_bit + bzip2::kMagicBits, 32));
    job->level = level_;
    job->end_offset = last_byte;
    queue_.push_back(job);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++next_seq_;
  submit(job);
  return true;
}

bool ParallelBzip2Reader::room_for_block() {
  std::uint64_t decoding = 0;
  for (const auto& job : queue_) {
    if (!job->done.load(std::memory_order_acquire)) ++decoding;
  }
  return shared_->budget.blocks_ahead_fit(header_checked_ ? level_ : std::uint8_t{'9'}, decoding);
}

void ParallelBzip2Reader::retry_deferred() {
  for (const auto& job : queue_) {
    if (!job->done.load(std::memory_order_acquire) || !job->deferred) continue;
    if (!room_for_block()) return;
    // Its worker is done with it: the job is the reader's alone again.
    job->deferred = false;
    job->done.store(false, std::memory_order_relaxed);
    submit(job);
  }
}

void ParallelBzip2Reader::submit(const std::shared_ptr<Job>& job) {
  auto task = [job] { run(*job); };
  // A call given one thread decodes on that thread, at once.
  if (pool_.size() <= 1) {
    task();
    return;
  }
  try {
    // A reader that is done with (or gave up on) the stream does not wait
    // for its jobs.
    pool_.submit_outliving(task);
  } catch (const std::bad_alloc&) {
    task();
  }
}

bool ParallelBzip2Reader::fill_queue(bool one) {
  // Blocks that stopped for the memory limit are decoded again first, on
  // the pool, as soon as there is room, rather than by the consumer when
  // their turn comes.
  retry_deferred();
  while (!end_found_ && queue_.size() < max_in_flight_) {
    if (!(one && queue_.empty()) && !room_for_block()) break;
    if (!next_marker()) return false;
  }
  return true;
}

bool ParallelBzip2Reader::take_front() {
  Job& front = *queue_.front();
  // From here on the block may outgrow the memory limit: nothing else can
  // be handed out before it.
  shared_->front.store(front.seq, std::memory_order_release);
  pool_.help_until(shared_->mu, shared_->cv,
                   [&front] { return front.done.load(std::memory_order_acquire); });
  if (front.deferred) run(front);
  shared_->budget.taken(front.produced);
  current_ = std::move(queue_.front());
  queue_.pop_front();
  current_pos_ = 0;
  if (!current_->ok) return false;
  combined_ = bzip2::combine_crc(combined_, current_->crc);
  return true;
}

IoResult<std::size_t> ParallelBzip2Reader::read(std::uint8_t* dst, std::size_t size) {
  for (;;) {
    if (gave_up_) return give_up();
    if (at_end_) return std::size_t{0};
    if (current_ && current_pos_ < current_->output.size()) {
      const std::size_t n = std::min(size, current_->output.size() - current_pos_);
      std::memcpy(dst, current_->output.data() + current_pos_, n);
      current_pos_ += n;
      return n;
    }
    current_.reset();
    if (!fill_queue(true)) return give_up();
    if (queue_.empty()) {
      // Every block is out; the stream ends if its checksum agrees.
      if (!end_found_ || combined_ != stored_combined_) return give_up();
      meter_.finish();
      at_end_ = true;
      return std::size_t{0};
    }
    if (!take_front()) return give_up();
    if (!meter_.report(current_->end_offset)) return give_up();
    // Keep the pool busy while this block is handed out.
    if (!fill_queue(false)) return give_up();
  }
}

void ParallelBzip2Reader::start() {
  if (gave_up_ || at_end_ || current_ || !queue_.empty()) return;
  if (!fill_queue(true)) (void)give_up();
}

IoResult<std::span<std::uint8_t>> ParallelBzip2Reader::next_block() {
  for (;;) {
    if (gave_up_) return Err(give_up().error());
    if (at_end_) return std::span<std::uint8_t>();
    if (current_) {
      try {
        handed_out_.push_back(std::move(current_));
      } catch (const std::bad_alloc&) {
        return Err(give_up().error());
      }
      current_.reset();
    }
    if (!fill_queue(true)) return Err(give_up().error());
    if (queue_.empty()) {
      if (!end_found_ || combined_ != stored_combined_) return Err(give_up().error());
      meter_.finish();
      at_end_ = true;
      return std::span<std::uint8_t>();
    }
    if (!take_front()) return Err(give_up().error());
    if (!meter_.report(current_->end_offset)) return Err(give_up().error());
    if (!fill_queue(false)) return Err(give_up().error());
    GrowableBytes& block = current_->output;
    if (!block.empty()) return std::span<std::uint8_t>(block.data(), block.size());
  }
}

std::span<const ZeroStretch> ParallelBzip2Reader::zero_stretches() const {
  if (current_) return current_->zeros;
  if (handed_out_.empty()) return {};
  return handed_out_.back()->zeros;
}

void ParallelBzip2Reader::keep(std::size_t kept) {
  if (handed_out_.empty() && !current_) return;
  Job& job = current_ ? *current_ : *handed_out_.back();
  job.output.shrink(kept);
  // What is kept is the consumer's: no longer counted against the limit,
  // which grows by as much.
  shared_->budget.uncharge(job.output_charge);
  shared_->budget.keep(kept);
}

std::uint64_t ParallelBzip2Reader::peak_memory() const { return shared_->budget.peak(); }

bool ParallelBzip2Reader::verify_rest() {
  if (gave_up_) return false;
  if (at_end_) return true;
  current_.reset();
  for (;;) {
    if (!fill_queue(true)) {
      (void)give_up();
      return false;
    }
    if (queue_.empty()) return end_found_ && combined_ == stored_combined_;
    if (!take_front()) {
      (void)give_up();
      return false;
    }
    current_.reset();
  }
}

}  // namespace bzdelta
