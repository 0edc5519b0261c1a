'use strict';
// Preloaded (NODE_OPTIONS=--require) into a node of another architecture
// that runs under a user-mode emulator (tests/packaging/arm64.sh). The
// kernel cannot start such a program by itself, so a test that starts
// process.execPath as a child node would fail; BZDELTA_EMULATED_NODE names a
// launcher that starts this same node under the emulator, and children
// started as process.execPath go through it. They inherit NODE_OPTIONS, and
// so do the same in turn. A node of any other architecture than
// BZDELTA_EMULATED_ARCH (the host's own) is left alone.
const launcher = process.env.BZDELTA_EMULATED_NODE;
if (launcher && process.arch === process.env.BZDELTA_EMULATED_ARCH) {
  process.execPath = launcher;
}
