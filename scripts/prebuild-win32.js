'use strict';
// The win32-x64 entry of scripts/prebuild.js's target table: the module and
// the command-line tool cross-compiled with MinGW-w64
// (cmake/toolchains/mingw-w64-x86_64.cmake), in node-gyp-build's layout:
//
//   prebuilds/win32-x64/bzdelta.napi.node   the module
//   prebuilds/win32-x64/bzdelta.exe         the command-line tool
//
// libbz2 is compiled from its Debian sources as for Linux, the C++ runtime
// (libstdc++, libgcc, winpthread) is linked in, and the module's Node-API
// functions are delay-loaded and bound to the host executable
// (src/common/platform/windows_delay_load.cc). The checks here read both
// files with objdump: they import nothing but system DLLs (the module's
// Node-API imports are delay-loaded, so they are not among them), and the
// module exports its entry point alone. Where wine is installed, the module
// round-trips a diff in the Windows Node.js (scripts/fetch-node.js) and the
// tool reports its version.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root } = require('../lib/locate');

const kTriplet = 'x86_64-w64-mingw32';
// Windows' own DLLs: what the module and the tool may import.
const kSystemDlls = new Set(['kernel32.dll', 'msvcrt.dll', 'shell32.dll', 'ntdll.dll',
  'advapi32.dll', 'user32.dll', 'bcrypt.dll', 'ws2_32.dll']);

function output(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.error || result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed: ${result.error?.message ?? result.stderr}`);
  }
  return result.stdout;
}

// The DLLs a PE file imports at load time, and the names it exports.
function peTables(file) {
  const dump = output(`${kTriplet}-objdump`, ['-p', file]);
  const dlls = [...dump.matchAll(/^\s*DLL Name: (.+)$/gm)].map((m) => m[1].trim());
  const table = /\[Ordinal\/Name Pointer\] Table\n([\s\S]*?)\n\s*\n/.exec(dump);
  const exports = table ? [...table[1].matchAll(/\]\s+(\S+)/g)].map((m) => m[1]) : [];
  return { dlls, exports };
}

function systemDllsOnly(file) {
  const { dlls, exports } = peTables(file);
  const extra = dlls.filter((dll) => !kSystemDlls.has(dll.toLowerCase()));
  if (extra.length) throw new Error(`${file} imports ${extra.join(', ')}`);
  return { dlls, exports };
}

function checkPeModule(target, file) {
  const { dlls, exports } = systemDllsOnly(file);
  if (exports.join(',') !== 'napi_register_module_v1') {
    throw new Error(`${file} exports ${exports.join(', ') || 'nothing'}, not napi_register_module_v1 alone`);
  }
  return `imports ${dlls.join(' ')}, Node-API delay-loaded from the host`;
}

function checkPeTool(target, file) {
  return `imports ${systemDllsOnly(file).dlls.join(' ')}`;
}

function onPath(command) {
  return !spawnSync(command, ['--version'], { encoding: 'utf8' }).error;
}

// node.exe under wine fails when its standard output or error is a pipe,
// so the round trip writes to a file, read afterwards.
function smokeTest(target, moduleFile, toolFile) {
  if (!onPath('wine')) return 'not run: no wine (Debian: apt-get install wine wine64)';
  const node = target.node();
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
    const env = { ...process.env, WINEDEBUG: '-all', NODE_SKIP_PLATFORM_CHECK: '1' };
    const log = path.join(dir, 'out.txt');
    const fd = fs.openSync(log, 'w');
    const result = spawnSync('wine', [node, path.join(dir, 'smoke.js')],
      { stdio: ['ignore', fd, fd], env });
    fs.closeSync(fd);
    const text = fs.readFileSync(log, 'utf8');
    if (result.status !== 0 || !/^ok\r?$/m.test(text)) throw new Error(`the module under wine: ${text}`);
    const version = spawnSync('wine', [toolFile, '--version'], { encoding: 'utf8', env });
    const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
    if (version.stdout?.trim() !== `bzdelta ${pkg.version}`) {
      throw new Error(`the tool says "${version.stdout?.trim()}" ${version.stderr ?? ''}`);
    }
    return 'loaded and ran under wine';
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function target(fetchNode) {
  let def = [];
  try {
    def = [`-DBZDELTA_NODE_API_DEF=${require('node-api-headers').def_paths.node_api_def}`];
  } catch {
    // The module's CMake looks beside the headers' include directory.
  }
  return {
    platform: 'win32', arch: 'x64',
    toolchain: { command: `${kTriplet}-g++-posix`, package: 'g++-mingw-w64-x86-64-posix' },
    host: null,
    cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', 'mingw-w64-x86_64.cmake')}`,
      ...def],
    binutils: `${kTriplet}-`,
    module: 'bzdelta.napi.node', tool: 'bzdelta.exe',
    built: { module: 'bzdelta.node', tool: 'bzdelta.exe' },
    checks: { module: checkPeModule, tool: checkPeTool },
    emulator: { command: 'wine', package: 'wine', prefix: ['wine'] },
    smokeTest,
    node: () => fetchNode('win32-x64'),
  };
}

module.exports = { target };
