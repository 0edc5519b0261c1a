'use strict';
// The package's exports: the native module's own six (diffSync, patchSync,
// diff, patch, DiffTask, PatchTask, in that order, as the module file
// exports them), then the in-memory calls and verify, which the same module
// file gives when it is loaded again into an exports object that asks for
// them (see docs/api.md). Loading it again makes no new copy of the code:
// the system's loader hands back the module already mapped.
const ENTRY_KEY = 'bzdeltaEntry';

// `native`: the exports of the module file, as require() loaded it.
function withMemoryCalls(native) {
  const loaded = Object.values(require.cache).find((entry) => entry && entry.exports === native && /\.node$/.test(entry.filename));
  if (!loaded) throw new Error('bzdelta: the native module is not in require.cache');
  const memory = { exports: { [ENTRY_KEY]: 'memory' } };
  process.dlopen(memory, loaded.filename);
  return { ...native, ...memory.exports };
}

module.exports = withMemoryCalls;
