#!/usr/bin/env node
'use strict';
// Builds the prebuilt binaries that scripts/packages.js puts in the
// platform packages (bzdelta-linux-x64, ...), in the layout node-gyp-build
// loads (prebuildify's), one folder per target:
//
//   prebuilds/linux-x64/bzdelta.napi.glibc.node   the module (Node-API, so one
//                                                 build serves Node 16 and up)
//   prebuilds/linux-x64/bzdelta                   the command-line tool
//   prebuilds/linux-arm64/...                     the same for 64-bit Arm
//   prebuilds/win32-x64/bzdelta.napi.node         Windows x64 (MinGW-w64),
//   prebuilds/win32-x64/bzdelta.exe               checked by prebuild-win32.js
//
//   node scripts/prebuild.js [--target NAME]... [--build-dir DIR] [--pack]
//
// Without --target, every target whose toolchain is installed here is built
// and the others are named and left out. With --target, the named ones are
// built, and a missing toolchain is an error. --pack (what
// scripts/packages.js runs first) wants every target named, or all of them:
// it keeps a target's binaries when they are newer than every source they
// are built from, builds them otherwise, and fails naming the toolchain
// that is missing, so that no package leaves with stale binaries or
// without them. The build directories are DIR/<target> (default DIR:
// build-prebuild).
//
// The build is a portable one (cmake/BzdeltaPortable.cmake): libbz2 compiled
// from its Debian sources (scripts/fetch-bzip2-source.sh; or the directory in
// BZDELTA_BZIP2_SOURCE_DIR) and the C++ runtime linked into the module, the
// tool linked fully statically. Afterwards the binaries are checked: the
// module may need nothing but the C library, libgcc_s and the glibc symbol
// versions up to the target's floor; the tool must have no dynamic
// dependencies; and, where this machine can run the target's code (natively,
// or under the emulator the target names), the module must load and
// round-trip a diff in a fresh Node process and the tool report its version.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root } = require('../lib/locate');
const { jobs, run } = require('./build');
const { fetchNode } = require('./fetch-node');
const win32 = require('./prebuild-win32');

// The libraries every glibc system has; the module may link these and the
// target's dynamic loader, nothing else.
const kGlibcLibraries = ['libc.so.6', 'libm.so.6', 'libgcc_s.so.1', 'libpthread.so.0', 'libdl.so.2'];

// One entry per prebuilt target:
//   toolchain   the compiler whose presence decides whether it builds here,
//               and the package that installs it
//   host        set when only a machine of that platform-arch builds it
//   cmake       extra configure arguments (the cross toolchain file)
//   binutils    the prefix of the target's objdump, readelf and strip
//   module/tool the file names in prebuilds/<target>/, and built: the names
//               the build gives them in Release/
//   checks      what the binaries must satisfy (checkElfModule and
//               checkStaticElf below, or a target's own)
//   smokeTest   a target's own smoke test, in place of smokeTest below
//   glibc       the newest glibc symbol version the module may ask for. The
//               floor is 2.17 on both: what x86-64 has always needed, and the
//               first glibc of the aarch64 port, whose symbols all start at
//               GLIBC_2.17 (so an older floor cannot exist there).
//   emulator    how this machine runs the target's code (a command prefix;
//               null: natively), the program that must be present for it,
//               and its package
//   node        the Node.js that loads the module here
const kTargets = {
  'linux-x64': {
    platform: 'linux', arch: 'x64',
    toolchain: { command: 'g++', package: 'g++' },
    host: 'linux-x64',
    cmake: [],
    binutils: '',
    module: 'bzdelta.napi.glibc.node', tool: 'bzdelta',
    built: { module: 'bzdelta.node', tool: 'bzdelta' },
    checks: { module: checkElfModule, tool: checkStaticElf },
    glibc: '2.17',
    libraries: [...kGlibcLibraries, 'ld-linux-x86-64.so.2'],
    emulator: null,
    node: () => process.execPath,
  },
  'linux-arm64': {
    platform: 'linux', arch: 'arm64',
    toolchain: { command: 'aarch64-linux-gnu-g++', package: 'g++-aarch64-linux-gnu' },
    host: null,
    cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', 'aarch64-linux-gnu.cmake')}`],
    binutils: 'aarch64-linux-gnu-',
    module: 'bzdelta.napi.glibc.node', tool: 'bzdelta',
    built: { module: 'bzdelta.node', tool: 'bzdelta' },
    checks: { module: checkElfModule, tool: checkStaticElf },
    glibc: '2.17',
    libraries: [...kGlibcLibraries, 'ld-linux-aarch64.so.1'],
    emulator: {
      command: 'qemu-aarch64', package: 'qemu-user',
      prefix: ['qemu-aarch64', '-L', '/usr/aarch64-linux-gnu'],
    },
    node: () => fetchNode('linux-arm64'),
  },
  'win32-x64': win32.target(fetchNode),
};

// What every prebuilt binary is built from; --pack rebuilds a target when
// one of these is newer than its binaries.
const kSources = ['CMakeLists.txt', 'package.json', 'cmake', 'include', 'src', 'tools',
  'scripts/prebuild.js'];

function options(argv) {
  const result = { targets: [], buildDir: null, pack: false };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--target' && argv[i + 1]) result.targets.push(argv[++i]);
    else if (argv[i] === '--build-dir' && argv[i + 1]) result.buildDir = argv[++i];
    else if (argv[i] === '--pack') result.pack = true;
    else throw new Error(`unknown argument '${argv[i]}' (--target NAME, --build-dir DIR, --pack)`);
  }
  for (const name of result.targets) {
    if (!kTargets[name]) throw new Error(`unknown target '${name}' (${Object.keys(kTargets).join(', ')})`);
  }
  return result;
}

function output(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.error || result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed: ${result.error?.message ?? result.stderr}`);
  }
  return result.stdout;
}

function onPath(command) {
  return (process.env.PATH ?? '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir, command), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// Why the target cannot be built here, or null when it can.
function missing(target) {
  const host = `${process.platform}-${process.arch}`;
  if (target.host && target.host !== host) return `it is built on ${target.host} only, this is ${host}`;
  if (!onPath(target.toolchain.command)) {
    return `no ${target.toolchain.command} on PATH (Debian: apt-get install ${target.toolchain.package})`;
  }
  return null;
}

function versionLess(a, b) {
  const pa = a.split('.').map(Number);
  const pb = b.split('.').map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); ++i) {
    if ((pa[i] ?? 0) !== (pb[i] ?? 0)) return (pa[i] ?? 0) < (pb[i] ?? 0);
  }
  return false;
}

// The newest GLIBC_x.y version the file asks for, the symbols that ask for
// one newer than the target's floor, and the file's libraries.
function dynamicNeeds(target, file) {
  const symbols = output(`${target.binutils}objdump`, ['-T', file]);
  const versions = [...new Set([...symbols.matchAll(/\(?GLIBC_([0-9.]+)\)?\s/g)].map((m) => m[1]))];
  const newest = versions.reduce((a, b) => (versionLess(a, b) ? b : a), '0');
  const offenders = symbols.split('\n')
    .filter((line) => /GLIBC_[0-9.]+/.test(line))
    .filter((line) => versionLess(target.glibc, /GLIBC_([0-9.]+)/.exec(line)[1]));
  const libraries = [...output(`${target.binutils}readelf`, ['-d', file])
    .matchAll(/\(NEEDED\).*\[(.+)\]/g)].map((m) => m[1]);
  return { newest, offenders, libraries };
}

// A Linux module: no glibc symbol version above the target's floor, no
// library beyond the target's list. Returns what it needs, for the log.
function checkElfModule(target, file) {
  const { newest, offenders, libraries } = dynamicNeeds(target, file);
  if (offenders.length) {
    throw new Error(`${file} needs glibc symbols newer than ${target.glibc}:\n${offenders.join('\n')}`);
  }
  const extra = libraries.filter((lib) => !target.libraries.includes(lib));
  if (extra.length) throw new Error(`${file} links ${extra.join(', ')} dynamically`);
  return `needs glibc ${newest} or later, links ${libraries.join(' ')}`;
}

// A Linux program with no dynamic dependencies at all.
function checkStaticElf(target, file) {
  const headers = output(`${target.binutils}readelf`, ['-l', file]);
  if (/INTERP/.test(headers)) throw new Error(`${file} is not linked statically`);
  return 'static';
}

// Loads the module and round-trips a diff in a fresh node, and asks the tool
// for its version, on this machine or under the target's emulator. Returns
// how they ran, or why they could not.
function smokeTest(target, moduleFile, toolFile) {
  const prefix = target.emulator?.prefix ?? [];
  if (target.emulator && !onPath(target.emulator.command)) {
    return `not run: no ${target.emulator.command} (Debian: apt-get install ${target.emulator.package})`;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bzdelta-prebuild-'));
  try {
    const script = `
      const fs = require('node:fs');
      const m = require(${JSON.stringify(moduleFile)});
      const [o, n, p, r] = ['old', 'new', 'patch', 'out'].map((f) => ${JSON.stringify(dir)} + '/' + f);
      fs.writeFileSync(o, 'the old contents of a file, '.repeat(1000));
      fs.writeFileSync(n, 'the new contents of a file! '.repeat(1000));
      m.diffSync(o, n, p);
      m.patchSync(o, r, p);
      if (!fs.readFileSync(r).equals(fs.readFileSync(n))) throw new Error('round trip differs');`;
    const node = [...prefix, target.node()];
    run(node[0], [...node.slice(1), '-e', script]);
    const tool = [...prefix, toolFile];
    const version = output(tool[0], [...tool.slice(1), '--version']).trim();
    const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
    if (version !== `bzdelta ${pkg.version}`) throw new Error(`the tool says "${version}"`);
    return prefix.length ? `loaded and ran under ${prefix[0]}` : 'loaded and ran';
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function newestSource() {
  let newest = 0;
  const visit = (file) => {
    const stat = fs.statSync(file);
    if (stat.isDirectory()) {
      for (const entry of fs.readdirSync(file)) visit(path.join(file, entry));
    } else {
      newest = Math.max(newest, stat.mtimeMs);
    }
  };
  for (const entry of kSources) visit(path.join(root, entry));
  return newest;
}

function outputs(name) {
  const target = kTargets[name];
  const dir = path.join(root, 'prebuilds', name);
  return { dir, moduleFile: path.join(dir, target.module), toolFile: path.join(dir, target.tool) };
}

function upToDate(name, since) {
  const { moduleFile, toolFile } = outputs(name);
  return [moduleFile, toolFile].every((f) => fs.existsSync(f) && fs.statSync(f).mtimeMs > since);
}

function bzip2Sources(baseDir) {
  return process.env.BZDELTA_BZIP2_SOURCE_DIR ||
    output('bash', [path.join(root, 'scripts', 'fetch-bzip2-source.sh'), path.join(baseDir, 'bzip2')]).trim();
}

function buildTarget(name, baseDir) {
  const target = kTargets[name];
  const dir = path.join(baseDir, name);
  const configure = [
    '-S', root, '-B', dir, '--no-warn-unused-cli',
    ...target.cmake,
    '-DCMAKE_BUILD_TYPE=Release',
    '-DBZDELTA_PORTABLE=ON',
    `-DBZDELTA_BZIP2_SOURCE_DIR=${bzip2Sources(baseDir)}`,
    '-DBZDELTA_BUILD_MODULE=ON',
    '-DBZDELTA_BUILD_CLI=ON',
    '-DBZDELTA_BUILD_TESTS=OFF',
    '-DBZDELTA_BUILD_BENCHMARKS=OFF',
    '-DBZDELTA_INSTALL=OFF',
    '-DBZDELTA_WERROR=ON',
  ];
  try {
    configure.push(`-DBZDELTA_NODE_API_INCLUDE_DIR=${require('node-api-headers').include_dir}`);
  } catch {
    // CMake falls back to the running Node's headers.
  }
  run('cmake', configure);
  run('cmake', ['--build', dir, '-j', jobs(), '--target', 'bzdelta_module', 'bzdelta_cli']);

  // The binaries go into place only when they pass the checks, so that an
  // existing prebuilds/<target>/ is always a checked one.
  const { dir: outDir, moduleFile, toolFile } = outputs(name);
  const staging = `${outDir}.part`;
  fs.rmSync(staging, { recursive: true, force: true });
  fs.mkdirSync(staging, { recursive: true });
  const stagedModule = path.join(staging, target.module);
  const stagedTool = path.join(staging, target.tool);
  fs.copyFileSync(path.join(dir, 'Release', target.built.module), stagedModule);
  fs.copyFileSync(path.join(dir, 'Release', target.built.tool), stagedTool);
  // Symbols only matter for debugging; the exported entry points stay.
  run(`${target.binutils}strip`, ['--strip-unneeded', stagedModule]);
  run(`${target.binutils}strip`, [stagedTool]);
  fs.chmodSync(stagedTool, 0o755);

  const moduleNeeds = target.checks.module(target, stagedModule);
  const toolNeeds = target.checks.tool(target, stagedTool);
  const ran = (target.smokeTest ?? smokeTest)(target, stagedModule, stagedTool);
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.renameSync(staging, outDir);

  const size = (f) => `${(fs.statSync(f).size / 1024).toFixed(0)} KiB`;
  console.log(`bzdelta: ${path.relative(root, moduleFile)} (${size(moduleFile)}): ${moduleNeeds}; ${ran}`);
  console.log(`bzdelta: ${path.relative(root, toolFile)} (${size(toolFile)}): ${toolNeeds}`);
}

function prebuild(argv = process.argv.slice(2)) {
  const opts = options(argv);
  const baseDir = path.resolve(opts.buildDir ?? process.env.BZDELTA_PREBUILD_DIR ??
    path.join(root, 'build-prebuild'));
  const names = opts.targets.length ? opts.targets : Object.keys(kTargets);
  const required = opts.pack || opts.targets.length > 0;
  const since = opts.pack ? newestSource() : Infinity;

  const unbuildable = [];
  const todo = [];
  for (const name of names) {
    if (opts.pack && upToDate(name, since)) {
      console.log(`bzdelta: prebuilds/${name} is up to date`);
      continue;
    }
    const why = missing(kTargets[name]);
    if (why) unbuildable.push(`${name}: ${why}`);
    else todo.push(name);
  }
  if (required && unbuildable.length) {
    throw new Error(`cannot build the prebuilt binaries of ${unbuildable.join('; ')}` +
      (opts.pack ? '\nthe platform packages need the binaries of their targets' : ''));
  }
  for (const line of unbuildable) console.log(`bzdelta: skipping ${line}`);
  for (const name of todo) buildTarget(name, baseDir);
}

if (require.main === module) {
  try {
    prebuild();
  } catch (error) {
    console.error(`bzdelta: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { prebuild, kTargets };
