// Makes a patch between two buffers in memory, applies it, and checks that
// the new bytes come back; then the same through files when paths are given:
//
//   consumer                     in memory only
//   consumer OLD NEW PATCH OUT   also diff_files OLD NEW PATCH and
//                                patch_files OLD OUT PATCH
#include <bzdelta/bzdelta.h>

#include <cstdio>
#include <string>

namespace {

int fail(const char* what, const bzdelta::IoError& error) {
  std::fprintf(stderr, "%s failed: %s\n", what, error.display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string old_text = "the quick brown fox jumps over the lazy dog\n";
  const std::string new_text = "the quick brown cat jumps over the lazy dog!\n";
  const bzdelta::Bytes old_bytes(old_text.begin(), old_text.end());
  const bzdelta::Bytes new_bytes(new_text.begin(), new_text.end());

  auto patch = bzdelta::diff_bytes(old_bytes, new_bytes);
  if (!patch) return fail("diff_bytes", patch.error());
  auto rebuilt = bzdelta::patch_bytes(old_bytes, *patch);
  if (!rebuilt) return fail("patch_bytes", rebuilt.error());
  if (*rebuilt != new_bytes) {
    std::fprintf(stderr, "patch_bytes did not give back the new bytes\n");
    return 1;
  }
  std::printf("in memory: %zu bytes old, %zu new, %zu patch: ok\n", old_bytes.size(),
              new_bytes.size(), patch->size());

  if (argc == 5) {
    if (auto r = bzdelta::diff_files(argv[1], argv[2], argv[3]); !r)
      return fail("diff_files", r.error());
    if (auto r = bzdelta::patch_files(argv[1], argv[4], argv[3]); !r)
      return fail("patch_files", r.error());
    std::printf("files: ok\n");
  }
  return 0;
}
