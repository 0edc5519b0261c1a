#!/usr/bin/env node
'use strict';
// The dependency rule of the source tree, checked on every #include:
//
//   common <- bzip2  <- {diff, patch} <- {binding, tools/cli}
//   common <- format <- {diff, patch}
//
// - include/bzdelta/ (the public API) includes only itself;
// - src/common/ knows no format: it includes only common/ and the public API;
// - src/bzip2/ adds common/; it is the only code that includes <bzlib.h>;
// - src/format/ (the patch file's own format: the control record's
//   integers, the checksum trailer) adds common/, and knows no bzip2;
// - src/diff/ and src/patch/ add bzip2/ and format/ and never include each
//   other;
//   diff/reference/ (the literal pipeline) is reached only from
//   diff/pipeline.cc inside the engine;
// - src/binding/ is the only code that includes <node_api.h>, and reaches the
//   engine through the public API (<bzdelta/...>) only (and the operating
//   system through the platform layer);
// - tools/cli/ reaches the engine through the public API only, the
//   operating system through the platform layer and its own console
//   (console.h), and files through common/file_io.h and
//   common/replace_on_commit.h (the engine's own way of replacing an
//   output);
// - src/common/platform/ and the CLI's console (tools/cli/console_*.cc) are
//   the only code that includes a header of the operating system
//   (<unistd.h>, <sys/...>, <fcntl.h>, <pthread.h>, <windows.h>, ...):
//   everything else sees the system through common/platform/platform.h or
//   tools/cli/console.h. The C and C++ standard headers are for all.
// Tests, benchmarks and fuzzers may include anything.
//
//   node scripts/check-layout.js        prints every violation; exit 1 if any
//   node scripts/check-layout.js DIR    the same for the tree at DIR
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(process.argv[2] ?? path.join(__dirname, '..'));

// Folder (relative to the root) -> include prefixes it may use. The first
// matching folder (longest first) decides.
const rules = [
  { dir: 'include/bzdelta', allow: ['bzdelta/'] },
  { dir: 'src/common', allow: ['bzdelta/', 'common/'] },
  { dir: 'src/bzip2', allow: ['bzdelta/', 'common/', 'bzip2/'], bzlib: true },
  { dir: 'src/format', allow: ['bzdelta/', 'common/', 'format/'] },
  { dir: 'src/diff', allow: ['bzdelta/', 'common/', 'bzip2/', 'format/', 'diff/'] },
  { dir: 'src/patch', allow: ['bzdelta/', 'common/', 'bzip2/', 'format/', 'patch/'] },
  { dir: 'src/binding', allow: ['bzdelta/', 'binding/', 'common/platform/platform.h'], nodeApi: true },
  { dir: 'src/common/platform', allow: ['bzdelta/', 'common/'], system: true },
  { dir: 'tools/cli', allow: ['bzdelta/', 'common/platform/platform.h', 'common/file_io.h', 'common/replace_on_commit.h', 'console.h', 'files.h', 'progress_bar.h'] },
];
// The CLI's console: the tool's own calls to the system, kept out of the
// engine and the module.
for (const file of ['tools/cli/console_posix.cc', 'tools/cli/console_windows.cc']) {
  rules.push({ ...rules.find((r) => r.dir === 'tools/cli'), dir: file, system: true });
}
// Headers of an operating system rather than of the C or C++ standard.
const systemHeader = new RegExp(
  '^(' +
    [
      'sys/.*', 'linux/.*', 'asm/.*', 'mach/.*', 'mach-o/.*', 'netinet/.*', 'arpa/.*', 'net/.*',
      'unistd', 'fcntl', 'sched', 'pthread', 'dirent', 'termios', 'poll', 'dlfcn', 'spawn',
      'pwd', 'grp', 'semaphore', 'strings', 'syslog', 'libgen', 'glob', 'fnmatch', 'ftw',
      'aio', 'malloc', 'alloca', 'execinfo', 'link', 'elf', 'features',
      'windows', 'winbase', 'winnt', 'winerror', 'winternl', 'windef', 'winsock2', 'ws2tcpip',
      'ntstatus', 'shlwapi', 'shellapi', 'io', 'direct', 'process', 'share', 'psapi', 'delayimp',
      'processthreadsapi', 'fileapi', 'handleapi', 'memoryapi', 'sysinfoapi', 'synchapi',
    ].join('|') +
    ')\\.h$',
  'i',
);
// Files that may reach diff/reference/ from inside the engine.
const referenceGate = ['src/diff/pipeline.cc'];

function* sources(dir) {
  const full = path.join(root, dir);
  if (!fs.existsSync(full)) return;
  for (const entry of fs.readdirSync(full, { withFileTypes: true })) {
    const rel = path.posix.join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(rel);
    else if (/\.(h|hpp|cc|cpp|c)$/.test(entry.name)) yield rel;
  }
}

const problems = [];
let checked = 0;
const byLength = [...rules].sort((a, b) => b.dir.length - a.dir.length);
for (const top of ['include', 'src', 'tools/cli']) {
  for (const file of sources(top)) {
    const rule = byLength.find((r) => file === r.dir || file.startsWith(r.dir + '/'));
    const lines = fs.readFileSync(path.join(root, file), 'utf8').split('\n');
    lines.forEach((line, i) => {
      const m = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/.exec(line);
      if (!m) return;
      checked += 1;
      const [, bracket, name] = m;
      const where = `${file}:${i + 1}: ${bracket}${name}${bracket === '<' ? '>' : '"'}`;
      if (name === 'bzlib.h' && !(rule && rule.bzlib)) {
        problems.push(`${where}: only src/bzip2 includes libbz2`);
      }
      if (/^(node_api|js_native_api|node)(_types)?\.h$/.test(name) && !(rule && rule.nodeApi)) {
        problems.push(`${where}: only src/binding includes Node-API`);
      }
      if (bracket === '<' && systemHeader.test(name) && !(rule && rule.system)) {
        problems.push(`${where}: only src/common/platform includes a header of the operating system`);
      }
      if (bracket === '<' && !name.startsWith('bzdelta/')) return;  // system and library headers
      if (!rule) return;
      if (!rule.allow.some((prefix) => name === prefix || name.startsWith(prefix))) {
        problems.push(`${where}: ${rule.dir} may include only ${rule.allow.join(', ')}`);
      }
      if (name.startsWith('diff/reference/') && !file.startsWith('src/diff/reference/') &&
          !referenceGate.includes(file)) {
        problems.push(`${where}: the reference pipeline is reached only through ${referenceGate}`);
      }
    });
  }
}

for (const p of problems) console.log(p);
console.log(`layout: ${checked} includes checked, ${problems.length} against the rule`);
process.exit(problems.length ? 1 : 0);
