// The whole patch reader on arbitrary patch files: the file goes through a
// descriptor into the bzip2 reader and apply_patch, and then through
// patch_files on real files.
//
// Input: byte 0 picks the old data (low 2 bits: empty, 64 fixed bytes, 4 KiB,
// or taken from the input: bytes 1-2 give its length, then the bytes); the
// rest is the patch file. The decompressed content is checked against
// libbz2 driven directly, and the result against the reference decoder;
// patch_files on the same files must give the same error text, or the same
// new file.
#include <bzlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bzip2/reader.h"
#include "fuzz/fuzz_support.h"
#include "patch/apply_patch.h"
#include "patch/patch.h"

using namespace bzdelta;
using namespace bzdelta::fuzz;

namespace {

// A few blocks of highly repetitive data expand thousands of times; nothing
// beyond this many decompressed bytes is looked at.
constexpr std::size_t kOutputCap = std::size_t{16} << 20;

struct Decoded {
  Bytes content;
  std::optional<std::string> end_error;  // nullopt: the stream ended cleanly
  bool capped = false;
};

// The first bzip2 stream of `file`, decoded by libbz2 alone.
Decoded decode_directly(ByteView file) {
  Decoded d;
  bz_stream strm{};
  check(BZ2_bzDecompressInit(&strm, 0, 0) == BZ_OK, "BZ2_bzDecompressInit");
  strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(file.data()));
  strm.avail_in = static_cast<unsigned>(file.size());
  for (;;) {
    std::size_t have = d.content.size();
    if (have > kOutputCap) {
      d.content.resize(kOutputCap);
      d.capped = true;
      break;
    }
    d.content.resize(have + 65536);
    strm.next_out = reinterpret_cast<char*>(d.content.data() + have);
    strm.avail_out = 65536;
    unsigned in_before = strm.avail_in;
    int rc = BZ2_bzDecompress(&strm);
    d.content.resize(have + (65536 - strm.avail_out));
    bool progress = strm.avail_in != in_before || d.content.size() != have;
    if (rc == BZ_STREAM_END) break;
    if (rc == BZ_DATA_ERROR) d.end_error = "bzip2: invalid data";
    else if (rc == BZ_DATA_ERROR_MAGIC) d.end_error = "bzip2: bz2 header missing";
    else if (rc == BZ_MEM_ERROR) d.end_error = "out of memory";
    else if (rc != BZ_OK) d.end_error = "bzip2: unexpected result";
    else if (!progress && strm.avail_in == 0)
      d.end_error = "decompression not finished but EOF reached";
    if (d.end_error) break;
  }
  BZ2_bzDecompressEnd(&strm);
  return d;
}

FileDescriptor memory_file(ByteView bytes) {
  int fd = ::memfd_create("fuzz-patch", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  FileDescriptor owned(fd);
  check(write_all(fd, bytes).ok(), "writing the memfd");
  check(::lseek(fd, 0, SEEK_SET) == 0, "lseek");
  return owned;
}

std::string scratch_path(const char* name) {
  static const std::string dir = [] {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return base + "/bzdelta-fuzz-" + std::to_string(::getpid());
  }();
  static bool made = (::mkdir(dir.c_str(), 0700), true);
  (void)made;
  return dir + "/" + name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  std::uint8_t mode = in.byte();
  Bytes old;
  switch (mode & 3) {
    case 0: break;
    case 1: old = synthetic_old(64, 1); break;
    case 2: old = synthetic_old(4096, 2); break;
    case 3: {
      ByteView v = in.take(in.u16());
      old.assign(v.begin(), v.end());
      break;
    }
  }
  ByteView file = in.rest();

  auto reader = Bzip2Reader::create(memory_file(file));
  check(reader.ok(), "Bzip2Reader::create");
  Bytes seen;
  CappedReader capped(*reader, kOutputCap, &seen);
  Bytes out;
  IoResult<void> got = apply_patch(old, capped, out);

  Decoded direct = decode_directly(file);
  // Before a block fails its checksum, libbz2 hands out more or fewer of the
  // block's bytes depending on the room it is given, so with a broken stream
  // one of the two decodings is a prefix of the other; otherwise they agree.
  const Bytes& longer = seen.size() > direct.content.size() ? seen : direct.content;
  const Bytes& shorter = seen.size() > direct.content.size() ? direct.content : seen;
  check(std::equal(shorter.begin(), shorter.end(), longer.begin()),
        "decompressed bytes differ from libbz2's");
  check(direct.end_error || direct.capped || seen.size() <= direct.content.size(),
        "the reader gave more bytes than the stream holds");
  check(out.capacity() <= 2 * seen.size() + (std::size_t{1} << 20),
        "buffer grew beyond what arrived");
  if (direct.capped) return 0;

  if (direct.end_error) {
    Expected want = reference_apply(old, longer, direct.end_error);
    check(!got.ok(), "success on a broken bzip2 stream");
    std::string text = got.error().display();
    check(text == *direct.end_error || text == describe(want.error), "unexpected error",
          text + " vs " + describe(want.error));
  } else {
    Expected want = reference_apply(old, direct.content, std::nullopt);
    check(describe(got) == describe(want.error), "result differs from the reference",
          describe(got) + " vs " + describe(want.error));
    if (got) check(out == want.output, "rebuilt bytes differ from the reference");
  }

  // The same in memory and through the files of patch_files (both take the
  // parallel decoder where it applies).
  auto in_memory = patch_bytes(old, file);
  check((in_memory ? std::string("ok") : in_memory.error().display()) == describe(got),
        "patch_bytes differs from apply_patch",
        (in_memory ? std::string("ok") : in_memory.error().display()) + " vs " + describe(got));
  if (in_memory) check(*in_memory == out, "patch_bytes gave other bytes");

  std::string old_path = scratch_path("old"), new_path = scratch_path("new"),
              patch_path = scratch_path("patch");
  check(write_whole_file(old_path, old).ok() && write_whole_file(patch_path, file).ok(),
        "writing the scratch files");
  ::unlink(new_path.c_str());
  IoResult<void> by_files = patch_files(old_path, new_path, patch_path);
  check(describe(by_files) == describe(got), "patch_files differs from apply_patch",
        describe(by_files) + " vs " + describe(got));
  if (by_files) {
    auto written = read_whole_file(new_path);
    check(written.ok() && *written == out, "patch_files wrote other bytes");
  } else {
    check(::access(new_path.c_str(), F_OK) != 0, "a failed patch created the new file");
  }
  return 0;
}
