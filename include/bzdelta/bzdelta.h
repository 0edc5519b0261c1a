// bzdelta: compact binary patches between two files.
//
// The engine as a C++ library. A patch file is one bzip2 stream (block size
// 9) holding a sequence of entries; applying the patch made from an old file
// to that same old file gives back the new file exactly.
//
//   find_package(bzdelta REQUIRED)
//   target_link_libraries(app PRIVATE bzdelta::bzdelta)
//
//   #include <bzdelta/bzdelta.h>
//   auto patch = bzdelta::diff_bytes(old_bytes, new_bytes);
//   if (!patch) std::puts(patch.error().display().c_str());
//
// Every operation returns a result (<bzdelta/result.h>): success, with a
// value for the in-memory forms, or an IoError whose display() is the reason
// text ("No such file or directory (os error 2)", "bzip2: invalid data",
// "out of memory", ...). Nothing throws. Any number of operations may run at
// once on different threads; each owns its buffers, files and compression
// state, and the work they hand to worker threads goes to one pool shared
// by the process.
//
// Memory: a diff holds both inputs and the old file's suffix array, 4 bytes
// per old byte below 2 GiB of old file and 8 above (about 7 bytes per byte of
// a same-sized pair in all), unless DiffOptions::memory_limit bounds it;
// a patch holds the old file, the new file being
// rebuilt and the decoder's working memory; an atomic patch holds only the
// decoder's working memory beside the mapped old file: about 5 MiB
// serially, and in parallel at most 40 MiB plus two blocks of at most 46 MB
// per pool thread decoded ahead (and never more than 40 MiB plus the old
// file's size). The bounds in full: docs/limits.md.
//
// What a failure leaves on disk, and what an atomic output changes for its
// target, is one contract shared by diff_files and patch_files, written out
// in docs/cpp.md ("Failures and atomic outputs"). In brief: a failure before
// the write leaves the output untouched; a failure while writing an output
// in place leaves it created or truncated and holding what was written
// before the failure; an output that names one of the inputs (the same path,
// or the same file through a symbolic link or another hard link), and every
// output of an atomic call, is written to a temporary file
// ".NAME.bzdelta-XXXXXXXX" beside it, given the target's permission bits,
// flushed and renamed over the target only when complete, so that no failure
// changes that input and a failure, a kill or a crash leaves an atomic
// target with its old contents (or absent) or the complete new ones.
#pragma once

#include <bzdelta/bytes.h>     // Bytes, ByteView
#include <bzdelta/cancel.h>    // CancelToken
#include <bzdelta/progress.h>  // ProgressPhase, ProgressCallback
#include <bzdelta/result.h>    // Result, Err, IoError, IoErrorKind, IoResult

#include <cstdint>
#include <string>

namespace bzdelta {

// A path argument: its UTF-8 bytes, exactly as given. Nothing is validated;
// opening a path that holds a NUL byte fails with "file name contained an
// unexpected NUL byte" before any system call is made.
using PathString = std::string;

// The budget of a diff given none whose exact form would not fit in the
// machine's physical memory (see DiffOptions::memory_limit): 1 GiB.
inline constexpr std::uint64_t kFallbackMemoryLimit = std::uint64_t{1} << 30;

struct DiffOptions {
  // When set, told how far the diff has come: kSorting once both inputs have
  // been read and at the end of each stage of the index (hundredths of its
  // work), then kScanning with the bytes of the new file scanned so far.
  ProgressCallback progress;
  // Compress the patch stream's blocks on the shared thread pool while the
  // scan goes on (the bytes written are the same either way). With a single
  // thread the blocks are compressed one at a time on the calling thread,
  // those of long runs by the engine's own block encoder; false keeps
  // libbz2's serial compressor for every block. Read by diff_files and
  // diff_bytes.
  bool parallel_compression = true;
  // Append the checksum trailer (sizes and SHA-256 of both files) after the
  // patch stream, so that applying the patch can tell a wrong old file and
  // a wrong result. Off: the patch is the bare stream.
  bool checksum = false;
  // Engine threads for this call, the caller's own included, at most the
  // shared pool's size (1: fully serial); 0 lets the engine decide from the
  // cores it may use and the machine's load. The bytes do not depend on it.
  unsigned threads = 0;
  // Write the output to a temporary file in the same folder and rename it
  // over the target only when complete (flushed first): a crash at any
  // moment leaves the old content or the complete new one, and any failure
  // leaves the target as it was. What changes for the target (a new inode;
  // links, attributes, devices, a temporary file left by a kill): see
  // docs/cpp.md.
  bool atomic = false;
  // When set and cancelled, the diff stops soon with IoErrorKind::kCancelled.
  const CancelToken* cancel = nullptr;
  // A memory budget in bytes (0: none). The exact diff runs when its
  // estimated need, worked out from the two files' sizes, fits in it, with
  // the bytes it writes for any pair that fits in memory; otherwise a
  // bounded-memory match finder runs within it (same format, other entries;
  // the same bytes for the same inputs and budget on every machine and
  // thread count), and a budget too small even for that fails with a
  // message naming the least one. Without a budget, a pair whose exact
  // diff would need more than the machine's physical memory gets the
  // bounded finder within kFallbackMemoryLimit. The rule in full:
  // docs/limits.md.
  std::uint64_t memory_limit = 0;
  // When set, told on success whether the bounded-memory finder ran.
  bool* bounded = nullptr;
  // How hard the diff looks for small patches, 1 to 9 (values above 9 count
  // as 9, 0 as 1). Level 1 writes the default patch bytes; higher levels
  // spend more diff time choosing entries, and their patches are applied
  // the same way. The bytes do not depend on the thread count at any level.
  unsigned level = 1;
};

struct PatchOptions {
  // When set, told how far the patch has been applied: phase kApplying,
  // bytes of the new file rebuilt so far, of the new file's size as the
  // patch's checksum trailer gives it. Without a trailer that size is not
  // known before the end: the total is then 0 until the last report, which
  // gives done == total == the new file's size.
  ProgressCallback progress;
  // Decode the patch file's blocks on the shared thread pool. The outcome is
  // the serial reader's in every case (a stream that is not well-formed is
  // decoded again serially). On a pool of a single thread the blocks are
  // decoded on the calling thread the same way, except for an atomic patch,
  // which then keeps the serial reader. Read by patch_files, patch_bytes
  // (which decodes the blocks from memory the same way), verify_files and
  // verify_bytes (in parallel only on a pool of more than one thread).
  bool parallel_decoding = true;
  // Engine threads for this call, as for DiffOptions::threads.
  unsigned threads = 0;
  // As DiffOptions::atomic, for the new file. The new bytes then stream
  // into the temporary file as they are rebuilt, and the old file is
  // mapped read-only instead of copied where it can be (a regular file of
  // known size): the patch's own memory no longer grows with either file.
  // The temporary file is created before the patch is applied (a new path
  // in a missing folder fails then), and the mapped old file must not be
  // truncated by another process while the patch runs (an access to the
  // lost pages ends the process with SIGBUS).
  bool atomic = false;
  // When set and cancelled, the patch stops soon with IoErrorKind::kCancelled.
  const CancelToken* cancel = nullptr;
  // When set, told on success whether a checksum trailer followed the patch
  // stream and both files were checked against it (true), or the patch was
  // applied unchecked (false).
  bool* checked = nullptr;
  // A memory budget in bytes (0: none) for patch_files: when the old file
  // and the new one (as the checksum trailer gives its size; without one,
  // as large as the patch could make it) would not fit in it beside the
  // decoder, the new file streams into the temporary file of an atomic
  // output (docs/limits.md). patch_bytes, which holds both by its nature,
  // does not read it.
  std::uint64_t memory_limit = 0;
};

// Reads the old file, then the new file, creates or truncates the patch file
// (mode 0666 less the umask) and writes the compressed patch stream into it.
// The paths are borrowed for the call. A failure in reading leaves the patch
// file untouched; a failure in writing leaves what was written so far.
// A patch path that names the old or the new file is instead written to a
// temporary file beside it, which replaces it, with its permission bits,
// only when complete: no failure changes that input.
IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path, const DiffOptions& options);
IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path);

// Reads the old file whole, decodes the patch file's first bzip2 stream,
// applies it, and only then creates or truncates the new file (mode 0666
// less the umask) and writes it. The paths are borrowed for the call. Any
// failure before the write leaves the file system unchanged; a failed write
// leaves what was written so far. A new path that names the old file or the
// patch file is instead written to a temporary file beside it, which
// replaces it, with its permission bits, only when complete: no failure
// changes that input.
IoResult<void> patch_files(const PathString& old_path, const PathString& new_path,
                           const PathString& patch_path, const PatchOptions& options);
IoResult<void> patch_files(const PathString& old_path, const PathString& new_path,
                           const PathString& patch_path);

// Gives the patch file (one bzip2 stream) that rebuilds `neu` from `old`:
// the same bytes that diff_files writes for files holding them. Both inputs
// are borrowed for the call. Memory that cannot be had gives "out of
// memory"; no other failure occurs.
IoResult<Bytes> diff_bytes(ByteView old, ByteView neu, const DiffOptions& options = {});

// Decodes `patch` (a whole patch file: its first bzip2 stream, then the
// checksum trailer if one follows it; anything else ignored) and applies it to `old`, giving the
// new bytes. Both inputs are borrowed for the call. Fails as patch_files does for the same bytes:
// "bzip2: bz2 header missing", "bzip2: invalid data", "decompression not finished but EOF reached",
// or a fault of the patch stream ("unexpected end of file", "invalid data", "out of memory").
// Progress, when asked for, counts the new bytes rebuilt, as for patch_files.
//
// Both patch operations check a patch whose bzip2 stream is followed by a
// checksum trailer (DiffOptions::checksum): an old file of another size or
// content fails with "old file does not match the patch", rebuilt bytes of
// another size or content with "patched file does not match the patch",
// and a trailer whose magic is there but whose other bytes do not check (or
// are cut short) with "patch checksum trailer is damaged"; all of kind
// kInvalidData, and nothing is written. The trailer is looked for right
// where the stream ends, whatever holds the patch (a file, a pipe, memory)
// and whatever follows the trailer (never looked at). A patch whose stream
// is followed by anything else, or by nothing, is applied unchecked; so is
// one whose trailer's magic is damaged, which cannot be told from other
// bytes. When the patch file ends with a trailer, the old file's size is
// compared before the patch is applied.
IoResult<Bytes> patch_bytes(ByteView old, ByteView patch, const PatchOptions& options = {});

// What a verification found when the patch applies to the old file.
struct VerifyReport {
  // The size of the new file that the patch rebuilds.
  std::uint64_t new_size = 0;
  // A checksum trailer followed the patch stream and both files were checked
  // against it; false: the patch applies, but nothing identified the old
  // file's content.
  bool checked = false;
};

// Apply the patch as patch_files and patch_bytes do, with the same checks,
// the same failures for the same bytes and the same progress reports, and
// drop the new bytes as they are rebuilt: nothing is written, and the memory
// does not grow with the new file (the new bytes are hashed as they go by,
// for the trailer). verify_files maps the old file where it can (as an
// atomic patch does) and reads the patch file as patch_files does;
// verify_bytes borrows both inputs. PatchOptions::atomic is not read;
// `checked`, when set, is told as by a patch.
IoResult<VerifyReport> verify_files(const PathString& old_path, const PathString& patch_path,
                                    const PatchOptions& options = {});
IoResult<VerifyReport> verify_bytes(ByteView old, ByteView patch, const PatchOptions& options = {});

}  // namespace bzdelta
