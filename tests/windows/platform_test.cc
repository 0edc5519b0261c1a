// The platform layer's Windows implementation, called directly: the error
// numbers and texts of failed file operations, non-ASCII and long paths,
// positioned reads that leave the file position alone, gathered writes of
// pieces of every size, mappings, processors. Built with MinGW-w64 and run
// under wine by tests/packaging/wine.sh, in one program with
// console_test.cc.
#include "common/platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bzdelta {
namespace {

std::wstring wide(const std::string& utf8) {
  // The first call only measures. The length is passed explicitly, so `n` counts no terminator and
  // the string needs no trimming afterwards.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The prefixed form, which every call below takes at any length.
std::wstring long_form(const std::string& utf8) {
  // Windows takes a path with this prefix literally and does not turn '/' into '\\' itself, so
  // that is done here. For the same reason `utf8` has to be an absolute path without "." or ".."
  // parts.
  std::wstring w = wide(utf8);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  return L"\\\\?\\" + w;
}

// A fresh folder under the temporary folder, removed with its files at the
// end (files only one level deep, and the folder chains made by nest()).
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    std::string utf8;
    for (DWORD i = 0; i < n; ++i) utf8 += static_cast<char>(base[i] < 0x80 ? base[i] : '_');
    // GetTempPathW ends its result with a backslash, so the name follows directly. The process id
    // separates test programs running at once, the counter the folders within one program.
    path_ = utf8 + "bzdelta-platform-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(counter_++);
    ::CreateDirectoryW(long_form(path_).c_str(), nullptr);
  }
  ~TempFolder() { remove_tree(long_form(path_)); }

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

  // Makes the folders of `relative` (separated by '\\') and returns the
  // deepest one's path.
  std::string nest(const std::string& relative) const {
    std::string at = path_;
    std::size_t from = 0;
    while (from <= relative.size()) {
      // CreateDirectoryW makes one level at a time, so `at` grows by one name per round and
      // parents come first. For "a\\b", `to` is 1 and then 3 (the length, as no separator is
      // left), and `from` = 4 ends the loop. A level that already exists just makes its call fail,
      // which is ignored.
      const std::size_t to = std::min(relative.find('\\', from), relative.size());
      at += "\\" + relative.substr(from, to - from);
      ::CreateDirectoryW(long_form(at).c_str(), nullptr);
      from = to + 1;
    }
    return at;
  }

 private:
  // Works depth first, because RemoveDirectoryW takes only an empty folder. The search handle is
  // closed before that call, since an open one can keep the folder from going away.
  static void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        // Following these two entries would recurse into the same folder or its parent without
        // end.
        if (name == L"." || name == L"..") continue;
        const std::wstring full = folder + L"\\" + name;
        // Files lose their attributes before deletion because DeleteFileW refuses a read-only
        // file, and one of the tests leaves such a file behind.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove_tree(full);
        } else {
          ::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
          ::DeleteFileW(full.c_str());
        }
      } while (::FindNextFileW(search, &found));
      ::FindClose(search);
    }
    ::RemoveDirectoryW(folder.c_str());
  }

  static inline int counter_ = 0;
  std::string path_;
};

// A failed ASSERT returns from this helper only; the calling test records the failure and runs on.
// The contents have to go out in a single write_some().
void write_file(const std::string& path, const std::string& contents) {
  auto fd = platform::open_for_writing(path);
  ASSERT_TRUE(fd) << path << ": " << fd.error().display();
  auto put = platform::write_some(
      *fd, ByteView(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
  ASSERT_TRUE(put);
  ASSERT_EQ(*put, contents.size());
  platform::close_file(*fd);
}

std::string read_file(const std::string& path) {
  auto fd = platform::open_for_reading(path);
  // The error text takes the place of the contents, so a failed comparison in a test shows why the
  // file could not be opened.
  if (!fd) return "<" + fd.error().display() + ">";
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto got = platform::read_some(*fd, buf, sizeof buf);
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *got);
  }
  platform::close_file(*fd);
  return out;
}

// --- Errors: Windows codes become C error numbers with Linux's texts -----------

TEST(WindowsErrors, FailedOpensGiveTheErrorOfLinux) {
  TempFolder dir;
  write_file(dir.file("present"), "x");
  write_file(dir.file("read-only"), "x");
  ASSERT_TRUE(
      ::SetFileAttributesW(long_form(dir.file("read-only")).c_str(), FILE_ATTRIBUTE_READONLY));
  using Open = IoResult<int> (*)(const PathString&);
  // Fits the two-argument call to the `Open` signature. The lambda captures nothing, which is what
  // lets it convert to a plain function pointer.
  auto create_new = [](const PathString& p) { return platform::create_exclusive(p, false); };
  struct Case {
    const char* name;
    Open open;
    std::string path;
    std::string text;
  };
  // Windows has separate codes for a missing file and a missing folder on the way to it; both have
  // to arrive as error 2. The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the last name
  // has no wide form.
  const Case cases[] = {
      {"read a missing file", platform::open_for_reading, dir.file("missing"),
       "No such file or directory (os error 2)"},
      {"read in a missing folder", platform::open_for_reading, dir.file("no\\such"),
       "No such file or directory (os error 2)"},
      {"read a folder", platform::open_for_reading, dir.path(), "Is a directory (os error 21)"},
      {"write a folder", platform::open_for_writing, dir.path(), "Is a directory (os error 21)"},
      {"create a file that exists", create_new, dir.file("present"), "File exists (os error 17)"},
      {"a path that is not UTF-8", platform::open_for_reading, dir.file("bad\xff\xfe"),
       "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    auto fd = c.open(c.path);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().display(), c.text) << c.name;
  }
  // (Opening it for writing is refused too on Windows, but not under wine
  // run as root, which writes it as root writes a 0444 file on Linux.)
  auto writable = platform::check_writable(dir.file("read-only"));
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().display(), "Permission denied (os error 13)");
  // The counterpart to the refusal above: without it, a check that refused every file would pass.
  EXPECT_TRUE(platform::check_writable(dir.file("present")));
}

TEST(WindowsErrors, TextsAreLinuxsNotTheRuntimes) {
  // Where the Windows C runtime words these differently.
  const std::pair<int, const char*> cases[] = {
      {ENOSPC, "No space left on device"},
      {EISDIR, "Is a directory"},
      {EEXIST, "File exists"},
      {ENOMEM, "Cannot allocate memory"},
      {EXDEV, "Invalid cross-device link"},
      {EAGAIN, "Resource temporarily unavailable"},
      {ENAMETOOLONG, "File name too long"},
      {ENOTEMPTY, "Directory not empty"},
  };
  // The table goes by macro because some numbers differ between the systems: ENOTEMPTY is 41 in
  // the Windows runtime and 39 on Linux.
  for (const auto& [number, text] : cases) EXPECT_EQ(platform::error_text(number), text) << number;
  EXPECT_EQ(IoError::os(ENOSPC).display(), "No space left on device (os error 28)");
}

// --- Paths ------------------------------------------------------------------------

TEST(WindowsPaths, NonAsciiAndLongPathsWork) {
  TempFolder dir;
  // Six names of 48 letters and five separators make 293 characters before the temporary folder is
  // added. That passes the classic limit of 260 while each single name stays well below the 255 a
  // file system allows.
  std::string deep_rel;
  for (int i = 0; i < 6; ++i)
    deep_rel += (i ? "\\" : "") + std::string(48, static_cast<char>('a' + i));
  const std::string deep = dir.nest(deep_rel);
  ASSERT_GT(deep.size(), 300u);
  const std::string unicode = dir.nest("ünïcødé 日本");
  struct Case {
    const char* name;
    std::string path;
  };
  // The third path climbs out of the deepest folder, whose name is 48 times 'f', and enters it
  // again, so it names the same file as the second. By then the second case has renamed its file
  // to "file.bin.moved", so the third rename has to replace an existing target, and the contents
  // read back show that it did.
  const Case cases[] = {
      {"non-ASCII name", unicode + "\\fïlé.bin"},
      {"past 260 characters", deep + "\\file.bin"},
      {"past 260 characters with '/' and '..'", deep + "/../" + std::string(48, 'f') + "/file.bin"},
  };
  for (const Case& c : cases) {
    write_file(c.path, c.name);
    EXPECT_EQ(read_file(c.path), c.name) << c.name;
    const auto st = platform::status(c.path);
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->kind, platform::FileKind::kRegular) << c.name;
    EXPECT_EQ(st->size, std::strlen(c.name)) << c.name;
    const auto resolved = platform::resolve_path(c.path);
    ASSERT_TRUE(resolved) << c.name;
    // rfind() with position 0 matches only at the start, so this says that the resolved path does
    // not begin with the long-path prefix.
    EXPECT_NE(resolved->rfind("\\\\?\\", 0), 0u) << *resolved;
    // The identity has to depend on the file and not on the spelling of its path.
    EXPECT_EQ(platform::status(*resolved)->identity, st->identity) << c.name;
    ASSERT_TRUE(platform::rename_over(c.path, c.path + ".moved")) << c.name;
    EXPECT_EQ(read_file(c.path + ".moved"), c.name) << c.name;
  }
}

// --- Reads and writes ------------------------------------------------------------------

TEST(WindowsFiles, PositionedReadsLeaveThePositionAlone) {
  TempFolder dir;
  write_file(dir.file("f"), "0123456789");
  auto fd = platform::open_for_reading(dir.file("f"));
  ASSERT_TRUE(fd);
  std::uint8_t buf[8] = {};
  // Moves the position to 2 first, so that a positioned read which resets it to 0 would be noticed
  // as well.
  ASSERT_EQ(platform::read_some(*fd, buf, 2).value(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "01");
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    std::string expected;
  };
  // {8, 8} reaches past the end and gets the two bytes there are. Offsets at the end (10) and
  // beyond it (100) give zero bytes and no error. The last case reads before the current position.
  const Case cases[] = {{5, 3, "567"}, {8, 8, "89"}, {10, 4, ""}, {100, 4, ""}, {0, 1, "0"}};
  for (const Case& c : cases) {
    auto got = platform::read_at(*fd, buf, c.size, c.offset);
    ASSERT_TRUE(got) << c.offset;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), c.expected) << c.offset;
  }
  // Plain reads go on from where they were.
  ASSERT_EQ(platform::read_some(*fd, buf, 2).value(), 2u);
  // Had the last positioned read moved the position, it would stand at 1 and this would read "12".
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "23");
  platform::close_file(*fd);
}

TEST(WindowsFiles, GatheredWritesKeepEveryPieceInOrder) {
  // Small pieces are packed into one write, large ones written alone.
  const std::vector<std::vector<std::size_t>> cases = {{},
                                                       {0, 0},
                                                       {1},
                                                       {3, 0, 5, 7},
                                                       {20000, 1, 70000, 2, 16383, 16384},
                                                       std::vector<std::size_t>(3000, 33),
                                                       {1 << 20, 5, 1 << 16}};
  TempFolder dir;
  int n = 0;
  for (const auto& sizes : cases) {
    std::vector<Bytes> pieces;
    std::string expected;
    for (std::size_t size : sizes) {
      Bytes piece(size);
      // The piece's index shifts the pattern, so neighbouring pieces that change places alter the
      // result. The factor 7 is odd, so any 256 bytes in a row within a piece all differ.
      for (std::size_t i = 0; i < size; ++i)
        piece[i] = static_cast<std::uint8_t>(i * 7 + pieces.size());
      expected.append(piece.begin(), piece.end());
      pieces.push_back(std::move(piece));
    }
    std::vector<ByteView> views(pieces.begin(), pieces.end());
    const std::string path = dir.file("out" + std::to_string(n++));
    auto fd = platform::open_for_writing(path);
    ASSERT_TRUE(fd);
    // As callers do: call again with what is left until all is written.
    std::size_t first = 0, skip = 0, total = 0;
    while (first < views.size()) {
      // `first` is the piece being written and `skip` the number of its bytes already out, so
      // `rest` starts at exactly the first unwritten byte.
      std::vector<ByteView> rest(views.begin() + static_cast<std::ptrdiff_t>(first), views.end());
      rest[0] = rest[0].subspan(skip);
      auto put = platform::write_gathered(*fd, rest);
      ASSERT_TRUE(put);
      std::size_t left = *put;
      total += left;
      // Passes over the pieces that are finished, empty ones included. With sizes 3, 0, 5, 7 and 4
      // bytes written, the 3 and the 0 are passed, 1 byte is left and `skip` becomes 1 within the
      // 5; the next call offers 4 and 7 bytes.
      while (first < views.size() && left >= views[first].size() - skip) {
        left -= views[first].size() - skip;
        ++first;
        skip = 0;
      }
      // Adds instead of assigning, because one large piece may take several partial writes.
      skip += left;
      // Zero is a proper result when only empty pieces were left, as for {0, 0}. With a non-empty
      // piece still waiting, the loop would never end.
      if (*put == 0 && first < views.size() && views[first].size() != 0) FAIL() << "no progress";
    }
    EXPECT_EQ(total, expected.size());
    platform::close_file(*fd);
    EXPECT_EQ(read_file(path), expected) << sizes.size() << " pieces";
  }
}

// --- Memory -----------------------------------------------------------------------------

TEST(WindowsMemory, AlignedGrownAndTrimmedMappings) {
  // 2 MiB, far above the page size, so an ordinary page-aligned mapping would seldom meet the
  // alignment check by chance.
  constexpr std::size_t kAlign = std::size_t{2} << 20;
  const std::size_t page = platform::page_size();
  ASSERT_GE(page, 4096u);
  void* p = platform::map_aligned_memory(3 * kAlign, kAlign);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kAlign, 0u);
  auto* bytes = static_cast<std::uint8_t*>(p);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[3 * kAlign - 1], 0);
  platform::populate_memory(p, 3 * kAlign);
  std::memset(bytes, 0xab, 3 * kAlign);
  // Keeps the first 2 MiB of the 6. The pattern written before has to survive there, both now and
  // after the mapping grows.
  ASSERT_TRUE(platform::trim_memory(p, 3 * kAlign, kAlign));
  EXPECT_EQ(bytes[kAlign - 1], 0xab);
  // Growing may move the mapping, so from here on only `q` is used, and it is unmapped with its
  // new size. The old contents come along and the last byte of the added part reads as zero.
  void* q = platform::remap_memory(p, kAlign, 4 * kAlign);
  ASSERT_NE(q, nullptr);
  auto* grown = static_cast<std::uint8_t*>(q);
  EXPECT_EQ(grown[0], 0xab);
  EXPECT_EQ(grown[kAlign - 1], 0xab);
  EXPECT_EQ(grown[4 * kAlign - 1], 0);
  platform::unmap_memory(q, 4 * kAlign);
}

// --- Processors ----------------------------------------------------------------------------

TEST(WindowsProcess, Processors) {
  DWORD_PTR mask = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &mask, &system));
  EXPECT_GE(platform::usable_processors(), 1u);
  // The mask has one bit per processor of a single group, at most 64, so 0b1011 asks for at least
  // 3. On a machine with several groups the layer may count more, hence no test for equality.
  EXPECT_GE(platform::usable_processors(), static_cast<std::size_t>(__builtin_popcountll(mask)));
}

// --- The module's image -------------------------------------------------------------------

// pinned_image.dll links the layer as the module does. Loaded and freed
// again it is gone, unless it pinned itself in between: then it stays
// until the process ends, as the module must while the engine's threads
// live on in its code.
TEST(WindowsImage, APinnedDllOutlivesItsLastFreeLibrary) {
  // The unpinned round has to come first: a pinned DLL stays loaded, and the check that it is
  // absent would then fail in the next round.
  for (const bool pin : {false, true}) {
    SCOPED_TRACE(pin ? "pinned" : "not pinned");
    ASSERT_EQ(::GetModuleHandleW(L"pinned_image.dll"), nullptr);
    HMODULE dll = ::LoadLibraryW(L"pinned_image.dll");
    ASSERT_NE(dll, nullptr) << ::GetLastError();
    if (pin) {
      // GetProcAddress returns a generic function pointer; the step through void* avoids the
      // warning a direct cast between unlike function types can draw.
      const auto pin_this_image = reinterpret_cast<int (*)()>(
          reinterpret_cast<void*>(::GetProcAddress(dll, "pin_this_image")));
      ASSERT_NE(pin_this_image, nullptr);
      EXPECT_EQ(pin_this_image(), 1);
    }
    ASSERT_TRUE(::FreeLibrary(dll));
    // GetModuleHandleW finds a loaded DLL without adding a reference, so the check itself does not
    // keep it loaded. FreeLibrary succeeds in both rounds, and only this lookup tells them apart.
    EXPECT_EQ(::GetModuleHandleW(L"pinned_image.dll") != nullptr, pin);
  }
}

}  // namespace
}  // namespace bzdelta
