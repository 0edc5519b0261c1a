// Runs one diff or patch in a process of its own, after setting the limits
// and the user it is told to, and prints the outcome on standard output:
// "ok", or the error's display text. The fault tests start it so that a
// limit, a lost privilege or a crash stays inside this process.
//
//   bzdelta_fault_child [--as BYTES] [--fsize BYTES] [--fsize-fatal BYTES]
//                       [--uid UID] [--nproc N] [--threads N] [--atomic]
//                       diff|patch OLD NEW PATCH
//
// --atomic sets the operation's atomic option.
// --fsize makes a write past the limit fail with EFBIG; --fsize-fatal leaves
// SIGXFSZ at its default action, so that such a write ends the process at
// once, as a kill in the middle of writing would (no core file is dumped).
// The options apply in their order: --uid before --nproc makes the
// process-count limit one of that user's. --threads sets BZDELTA_THREADS,
// the size of the pool that the operation then starts.
//
// Exit status 0 when the operation ran (whatever its outcome), 2 when the
// limits or the user could not be set, 3 for bad arguments.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diff/diff.h"
#include "patch/patch.h"

namespace {

bool set_limit(int resource, const char* value) {
  rlim_t n = std::strtoull(value, nullptr, 10);
  rlimit limit{n, n};
  return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  bool atomic = false;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    std::string opt = argv[i];
    if (opt == "--atomic") {
      atomic = true;
      --i;
      continue;
    }
    bool ok = false;
    if (opt == "--as") {
      ok = set_limit(RLIMIT_AS, argv[i + 1]);
    } else if (opt == "--fsize") {
      // Past the limit a write fails with EFBIG instead of killing us.
      std::signal(SIGXFSZ, SIG_IGN);
      ok = set_limit(RLIMIT_FSIZE, argv[i + 1]);
    } else if (opt == "--fsize-fatal") {
      std::signal(SIGXFSZ, SIG_DFL);
      ok = set_limit(RLIMIT_CORE, "0") && set_limit(RLIMIT_FSIZE, argv[i + 1]);
    } else if (opt == "--nproc") {
      ok = set_limit(RLIMIT_NPROC, argv[i + 1]);
    } else if (opt == "--threads") {
      ok = ::setenv("BZDELTA_THREADS", argv[i + 1], 1) == 0;
    } else if (opt == "--uid") {
      auto id = static_cast<uid_t>(std::strtoul(argv[i + 1], nullptr, 10));
      ok = ::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0 &&
           ::geteuid() == id;
    }
    if (!ok) {
      std::printf("cannot apply %s %s: %s\n", argv[i], argv[i + 1], std::strerror(errno));
      return 2;
    }
  }
  if (argc - i != 4) {
    std::fprintf(stderr,
                 "usage: %s [--as N] [--fsize N] [--fsize-fatal N] [--uid N] [--nproc N] "
                 "[--threads N] [--atomic] "
                 "diff|patch OLD NEW PATCH\n",
                 argv[0]);
    return 3;
  }
  std::string op = argv[i];
  bzdelta::IoResult<void> r;
  if (op == "diff") {
    bzdelta::DiffOptions options;
    options.atomic = atomic;
    r = bzdelta::diff_files(argv[i + 1], argv[i + 2], argv[i + 3], options);
  } else if (op == "patch") {
    bzdelta::PatchOptions options;
    options.atomic = atomic;
    r = bzdelta::patch_files(argv[i + 1], argv[i + 2], argv[i + 3], options);
  } else {
    return 3;
  }
  std::printf("%s\n", r ? "ok" : r.error().display().c_str());
  return 0;
}
