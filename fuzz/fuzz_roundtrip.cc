// Diff then patch on arbitrary pairs of files; any difference aborts.
//
// Input: byte 0 holds flags (low 4 bits 0: also diff_files and patch_files on
// real files; high 4 bits: the applying reader's short-read size); bytes 1-2
// give the old file's length (cut to what is there); then the old file; the
// rest is the new file. The patch stream of the reference scan must keep the
// properties every stream of the diff engine has and rebuild the new file
// exactly; the default in-memory diff must compress that very stream, and
// the in-memory patch must rebuild the new file from it. The bounded-memory
// scan's stream (a stride of 1 to 16 from the flags' high bits) must keep
// the same properties and rebuild the new file too. The level that bits 0-2
// of byte 0 pick (2 to 9) must write the same stream through both
// pipelines, with the same properties, rebuilding the new file.
#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "diff/diff.h"
#include "diff/pipeline.h"
#include "diff/reference/bisection.h"
#include "diff/scan/sort_free_finder.h"
#include "diff/scan/sparse_finder.h"
#include "diff/suffix_array/induced_sort.h"
#include "format/patch_trailer.h"
#include "fuzz/fuzz_support.h"
#include "patch/apply_patch.h"
#include "patch/patch.h"

using namespace bzdelta;
using namespace bzdelta::fuzz;

namespace {

class MemorySink final : public ByteSink {
 public:
  IoResult<void> write(ByteView bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The properties of every stream the diff engine writes: each diff region
// inside the old file, the old position inside 0 ..= L after every entry,
// and the new position ending at the new file's length.
void check_writer_properties(ByteView old, ByteView neu, ByteView stream) {
  std::size_t pos = 0;
  std::uint64_t old_pos = 0, new_pos = 0;
  while (pos < stream.size()) {
    check(stream.size() - pos >= kControlRecordSize, "stream ends inside a control record");
    std::uint64_t diff_len = load_u64le(stream.data() + pos);
    std::uint64_t extra_len = load_u64le(stream.data() + pos + 8);
    std::int64_t seek = decode_signed(stream.data() + pos + 16);
    check(stream[pos + 23] != 0x80 || seek != 0, "negative zero written");
    pos += kControlRecordSize;
    check(diff_len <= old.size() && old_pos <= old.size() - diff_len,
          "diff region outside the old file");
    check(diff_len + extra_len <= stream.size() - pos, "entry longer than the stream");
    pos += diff_len + extra_len;
    new_pos += diff_len + extra_len;
    auto moved = static_cast<std::int64_t>(old_pos + diff_len) + seek;
    check(moved >= 0 && static_cast<std::uint64_t>(moved) <= old.size(),
          "old position outside 0 ..= L after an entry");
    old_pos = static_cast<std::uint64_t>(moved);
  }
  check(new_pos == neu.size(), "stream does not cover the new file");
}

std::string scratch_path(const char* name) {
  static const std::string dir = [] {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string d = base + "/bzdelta-fuzz-rt-" + std::to_string(::getpid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir + "/" + name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  std::uint8_t flags = in.byte();
  ByteView old = in.take(in.u16());
  ByteView neu = in.rest();

  MemorySink sink;
  IoResult<void> wrote = write_patch_stream(old, neu, sink);
  check(wrote.ok(), "write_patch_stream failed", describe(wrote));
  check_writer_properties(old, neu, sink.bytes());

  // The finder that spares the sort answers only as the bisection over the
  // sorted suffixes does.
  if (SortFreeMatchFinder::fits(old.size())) {
    std::vector<std::int64_t> sa(old.size() + 1);
    check(build_suffix_array<std::int64_t>(old, sa).ok(), "suffix array failed");
    // With the index's groups by two bytes, and (for a quarter of the
    // inputs, its tables being large) by three.
    const bool three = (flags & 0x30) == 0x30;
    SortFreeMatchFinder finder(
        old, neu, 64 * (old.size() + neu.size()) + 65536, ThreadPool::shared(),
        three ? SortFreeMatchFinder::Subgroups::kYes : SortFreeMatchFinder::Subgroups::kNo);
    // Up to about 1024 cursors, evenly spread, keep the executions fast.
    const std::size_t step = neu.size() / 1024 + 1;
    for (std::size_t c = 0; c < neu.size(); c += step) {
      const Match got = finder.find(c);
      check(finder.gave_up() || got == find_match(sa, old, neu.subspan(c)),
            "the sort-free finder disagrees with the bisection");
    }
  }

  // The bounded-memory scan, with a stride from the flags: its stream
  // keeps the same properties and rebuilds the new file, and every answer
  // of its finder is a true match.
  {
    BoundedPlan plan;
    plan.stride = 1 + (flags >> 4);
    MemorySink bounded;
    IoResult<void> scanned = write_bounded_patch_stream(old, neu, bounded, plan);
    check(scanned.ok(), "write_bounded_patch_stream failed", describe(scanned));
    check_writer_properties(old, neu, bounded.bytes());
    MemoryReader bounded_reader(bounded.bytes(), 0, 0);
    Bytes bounded_rebuilt;
    check(apply_patch(old, bounded_reader, bounded_rebuilt).ok() &&
              ByteView(bounded_rebuilt).size() == neu.size() &&
              std::equal(bounded_rebuilt.begin(), bounded_rebuilt.end(), neu.begin()),
          "the bounded scan's stream does not rebuild the new file");
    auto index = SparseIndex::build(old, plan.stride, 0);
    check(index.ok(), "the sparse index failed");
    SparseMatchFinder finder(*index, old, neu);
    for (std::size_t c = 0; c < neu.size(); ++c) {
      const Match got = finder.find(c);
      check(got.pos + got.len <= old.size() && c + got.len <= neu.size() &&
                std::equal(old.begin() + static_cast<std::ptrdiff_t>(got.pos),
                           old.begin() + static_cast<std::ptrdiff_t>(got.pos + got.len),
                           neu.begin() + static_cast<std::ptrdiff_t>(c)),
            "the sparse finder gave a match that is not one");
    }
  }

  MemoryReader reader(sink.bytes(), flags >> 4, 0);
  Bytes rebuilt;
  IoResult<void> applied = apply_patch(old, reader, rebuilt);
  check(applied.ok(), "apply_patch failed on the engine's own stream", describe(applied));
  check(ByteView(rebuilt).size() == neu.size() &&
            std::equal(rebuilt.begin(), rebuilt.end(), neu.begin()),
        "round trip changed the new file");

  const unsigned level = 2 + (flags & 0x07);
  MemorySink leveled, leveled_literal;
  check(write_patch_stream(old, neu, leveled, nullptr, DiffPipeline::kFast, level).ok() &&
            write_patch_stream(old, neu, leveled_literal, nullptr, DiffPipeline::kLiteral, level)
                .ok(),
        "write_patch_stream failed at a level");
  check(leveled.bytes() == leveled_literal.bytes(), "the pipelines disagree at a level");
  check_writer_properties(old, neu, leveled.bytes());
  MemoryReader leveled_reader(leveled.bytes(), flags >> 4, 0);
  Bytes leveled_rebuilt;
  check(apply_patch(old, leveled_reader, leveled_rebuilt).ok() &&
            ByteView(leveled_rebuilt).size() == neu.size() &&
            std::equal(leveled_rebuilt.begin(), leveled_rebuilt.end(), neu.begin()),
        "a level's stream did not rebuild the new file");

  // The default pipeline (fast sorter and finder, parallel compression)
  // must write the same stream, and the default patch must take it back.
  auto packed = diff_bytes(old, neu);
  check(packed.ok(), "diff_bytes failed");
  Bytes unpacked(sink.bytes().size() + 1);
  unsigned unpacked_len = static_cast<unsigned>(unpacked.size());
  int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(unpacked.data()), &unpacked_len,
                                      reinterpret_cast<char*>(packed->data()),
                                      static_cast<unsigned>(packed->size()), 0, 0);
  check(rc == BZ_OK, "diff_bytes did not give one bzip2 stream");
  unpacked.resize(unpacked_len);
  check(unpacked == sink.bytes(), "diff_bytes wrote another stream than the reference scan");
  auto unpatched = patch_bytes(old, *packed);
  check(unpatched.ok(), "patch_bytes failed");
  check(ByteView(*unpatched).size() == neu.size() &&
            std::equal(unpatched->begin(), unpatched->end(), neu.begin()),
        "patch_bytes changed the new file");

  // With the checksum trailer: the same stream and the trailer after it;
  // it rebuilds the new file, and an old file with one byte changed is
  // refused.
  DiffOptions checksum;
  checksum.checksum = true;
  auto checked = diff_bytes(old, neu, checksum);
  check(checked.ok() && checked->size() == packed->size() + kTrailerSize &&
            std::equal(packed->begin(), packed->end(), checked->begin()),
        "the trailer changed the patch stream");
  auto verified = patch_bytes(old, *checked);
  check(verified.ok() && *verified == Bytes(neu.begin(), neu.end()),
        "patch_bytes failed on a patch with a trailer",
        verified.ok() ? std::string("wrong bytes") : verified.error().display());
  if (!old.empty()) {
    Bytes wrong(old.begin(), old.end());
    wrong[wrong.size() / 2] ^= 1;
    auto refused = patch_bytes(wrong, *checked);
    check(!refused.ok() && refused.error().display() == "old file does not match the patch",
          "a wrong old file was not refused");
  }

  if ((flags & 0x0F) == 0) {
    std::string old_path = scratch_path("old"), new_path = scratch_path("new"),
                patch_path = scratch_path("patch"), out_path = scratch_path("out");
    check(write_whole_file(old_path, old).ok() && write_whole_file(new_path, neu).ok(),
          "writing the scratch files");
    IoResult<void> diffed = diff_files(old_path, new_path, patch_path);
    check(diffed.ok(), "diff_files failed", describe(diffed));
    IoResult<void> patched = patch_files(old_path, out_path, patch_path);
    check(patched.ok(), "patch_files failed", describe(patched));
    auto out = read_whole_file(out_path);
    check(out.ok() && ByteView(*out).size() == neu.size() &&
              std::equal(out->begin(), out->end(), neu.begin()),
          "file round trip changed the new file");
  }
  return 0;
}
