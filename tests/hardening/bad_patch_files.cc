// Writes the named bad patch files of support/bad_patches.h into a folder,
// for the JavaScript suite to run through its own calls (test/memory.test.js):
// for each case NAME, NAME.old and NAME.patch, and cases.json listing them
// in order as [{ "name", "reason", "error" }]. Two more cases announce counts
// of a terabyte and of 2^62 with a few KiB behind them: a call that sized a
// buffer by such a count would fail for memory instead of reaching the end
// of the stream.
//
//   bzdelta_bad_patch_files DIR
//
// Exit status 0 when every file was written, 1 otherwise, 2 for bad usage.
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "support/bad_patches.h"
#include "support/bzip2_helpers.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace {

using bzdelta::Bytes;
using bzdelta::test::BadPatch;

// `text` as a JSON string.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool write(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  struct Case {
    std::string name, reason, error;
    Bytes old, file;
  };
  std::vector<Case> cases;
  for (const BadPatch& c : bzdelta::test::bad_patches()) {
    cases.push_back({c.name, c.reason, c.error, c.old, c.file});
  }
  const Bytes old = bzdelta::test::to_bytes("old file");
  for (auto [name, diff_len, extra_len] :
       {std::tuple{"announced-terabyte-extra", std::uint64_t{0}, std::uint64_t{1} << 40},
        std::tuple{"announced-2-62-diff", std::uint64_t{1} << 62, std::uint64_t{0}}}) {
    const Bytes stream = bzdelta::test::Stream{}.words(diff_len, extra_len, 0).zeros(8192).bytes;
    cases.push_back({name, "a count no memory could hold, a few KiB behind it",
                     bzdelta::test::kUnexpectedEof, old, bzdelta::test::bzip2(stream)});
  }

  std::string json = "[\n";
  bool ok = true;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ok = write(dir + "/" + c.name + ".old", c.old) && ok;
    ok = write(dir + "/" + c.name + ".patch", c.file) && ok;
    json += "  {\"name\": " + quoted(c.name) + ", \"reason\": " + quoted(c.reason) +
            ", \"error\": " + quoted(c.error) + "}" + (i + 1 < cases.size() ? ",\n" : "\n");
  }
  json += "]\n";
  ok = write(dir + "/cases.json", Bytes(json.begin(), json.end())) && ok;
  if (!ok) std::fprintf(stderr, "bzdelta_bad_patch_files: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
