'use strict';
// The win32-x64 target of scripts/prebuild.js (`--target win32-x64`): the
// module and the command-line tool cross-compiled with MinGW-w64
// (cmake/toolchains/mingw-w64-x86_64.cmake), in node-gyp-build's layout:
//
//   prebuilds/win32-x64/bzdelta.napi.node   the module
//   prebuilds/win32-x64/bzdelta.exe         the command-line tool
//
// libbz2 is compiled from its Debian sources as for linux-x64, the C++
// runtime (libstdc++, libgcc, winpthread) is linked in, and the module's
// Node-API functions are delay-loaded and bound to the host executable
// (src/common/platform/windows_delay_load.cc). Afterwards both files are checked with
// objdump: they import nothing but system DLLs (the module's Node-API
// imports are delay-loaded, so they are not among them), and the module
// exports its entry point alone. With BZDELTA_WINDOWS_NODE naming a Windows
// node.exe and wine on PATH, the module also round-trips a diff under wine.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root } = require('./locate');
const { jobs, run } = require('./build');

const kTriplet = 'x86_64-w64-mingw32';
const kCompiler = `${kTriplet}-g++-posix`;
const kSystemDlls = new Set(['kernel32.dll', 'msvcrt.dll', 'ntdll.dll', 'advapi32.dll',
  'user32.dll', 'shell32.dll', 'bcrypt.dll', 'ws2_32.dll']);

function output(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.error || result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed: ${result.error?.message ?? result.stderr}`);
  }
  return result.stdout;
}

function found(command) {
  return !spawnSync(command, ['--version'], { encoding: 'utf8' }).error;
}

// The DLLs a PE file imports at load time, and the names it exports.
function peTables(file) {
  const dump = output(`${kTriplet}-objdump`, ['-p', file]);
  const dlls = [...dump.matchAll(/^\s*DLL Name: (.+)$/gm)].map((m) => m[1].trim());
  const table = /\[Ordinal\/Name Pointer\] Table\n([\s\S]*?)\n\s*\n/.exec(dump);
  const exports = table ? [...table[1].matchAll(/\]\s+(\S+)/g)].map((m) => m[1]) : [];
  return { dlls, exports };
}

function checkImports(file) {
  const { dlls, exports } = peTables(file);
  const extra = dlls.filter((dll) => !kSystemDlls.has(dll.toLowerCase()));
  if (extra.length) throw new Error(`${file} imports ${extra.join(', ')}`);
  return { dlls, exports };
}

function smokeTest(moduleFile) {
  const node = process.env.BZDELTA_WINDOWS_NODE;
  if (!node || !found('wine')) return 'not run (set BZDELTA_WINDOWS_NODE and install wine)';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bzdelta-prebuild-win32-'));
  try {
    fs.copyFileSync(moduleFile, path.join(dir, 'bzdelta.node'));
    fs.writeFileSync(path.join(dir, 'smoke.js'), `
      const fs = require('node:fs');
      const path = require('node:path');
      const m = require(path.join(__dirname, 'bzdelta.node'));
      const [o, n, p, r] = ['old', 'new', 'patch', 'out'].map((f) => path.join(__dirname, f));
      fs.writeFileSync(o, 'the old contents of a file, '.repeat(1000));
      fs.writeFileSync(n, 'the new contents of a file! '.repeat(1000));
      m.diffSync(o, n, p);
      m.patchSync(o, r, p);
      if (!fs.readFileSync(r).equals(fs.readFileSync(n))) throw new Error('round trip differs');
      console.log('ok');`);
    // node.exe under wine fails when its output is a pipe: files instead.
    const out = path.join(dir, 'out.txt');
    const fdOut = fs.openSync(out, 'w');
    const result = spawnSync('wine', [node, path.join(dir, 'smoke.js')],
      { stdio: ['ignore', fdOut, fdOut], env: { ...process.env, WINEDEBUG: '-all' } });
    fs.closeSync(fdOut);
    const text = fs.readFileSync(out, 'utf8');
    if (result.status !== 0 || !/^ok$/m.test(text)) throw new Error(`the module under wine: ${text}`);
    return 'round trip under wine';
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function prebuild({ buildDir }) {
  if (!found(kCompiler)) {
    throw new Error(`${kCompiler} not found: the win32-x64 binaries need Debian's ` +
      'g++-mingw-w64-x86-64-posix and binutils-mingw-w64-x86-64');
  }
  const dir = path.resolve(buildDir ?? path.join(root, 'build-prebuild-win32-x64'));
  const bzip2 = process.env.BZDELTA_BZIP2_SOURCE_DIR ||
    output('bash', [path.join(root, 'scripts', 'fetch-bzip2-source.sh'), path.join(dir, 'bzip2')]).trim();
  const headers = require('node-api-headers');
  const configure = [
    '-S', root, '-B', dir, '--no-warn-unused-cli',
    `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', 'mingw-w64-x86_64.cmake')}`,
    '-DCMAKE_BUILD_TYPE=Release',
    '-DBZDELTA_PORTABLE=ON',
    `-DBZDELTA_BZIP2_SOURCE_DIR=${bzip2}`,
    '-DBZDELTA_BUILD_MODULE=ON',
    '-DBZDELTA_BUILD_CLI=ON',
    '-DBZDELTA_BUILD_TESTS=OFF',
    '-DBZDELTA_BUILD_BENCHMARKS=OFF',
    '-DBZDELTA_INSTALL=OFF',
    `-DBZDELTA_NODE_API_INCLUDE_DIR=${headers.include_dir}`,
    `-DBZDELTA_NODE_API_DEF=${headers.def_paths.node_api_def}`,
  ];
  run('cmake', configure);
  run('cmake', ['--build', dir, '-j', jobs(), '--target', 'bzdelta_module', 'bzdelta_cli']);

  const outDir = path.join(root, 'prebuilds', 'win32-x64');
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const moduleFile = path.join(outDir, 'bzdelta.napi.node');
  const toolFile = path.join(outDir, 'bzdelta.exe');
  fs.copyFileSync(path.join(dir, 'Release', 'bzdelta.node'), moduleFile);
  fs.copyFileSync(path.join(dir, 'Release', 'bzdelta.exe'), toolFile);
  run(`${kTriplet}-strip`, ['--strip-unneeded', moduleFile]);
  run(`${kTriplet}-strip`, [toolFile]);

  const module = checkImports(moduleFile);
  if (module.exports.join(',') !== 'napi_register_module_v1') {
    throw new Error(`${moduleFile} exports ${module.exports.join(', ') || 'nothing'}, ` +
      'not napi_register_module_v1 alone');
  }
  const tool = checkImports(toolFile);
  const smoke = smokeTest(moduleFile);
  const size = (f) => `${(fs.statSync(f).size / 1024).toFixed(0)} KiB`;
  console.log(`bzdelta: ${path.relative(root, moduleFile)} (${size(moduleFile)}): ` +
    `imports ${module.dlls.join(' ')}, Node-API delay-loaded from the host; smoke test ${smoke}`);
  console.log(`bzdelta: ${path.relative(root, toolFile)} (${size(toolFile)}): ` +
    `imports ${tool.dlls.join(' ')}`);
}

module.exports = { prebuild };
