// The module for `import`: the same functions as require('bzdelta'), as named
// exports and as the default export.
import bzdelta from './index.js';

export const { diffSync, patchSync, diff, patch, DiffTask, PatchTask } = bzdelta;
export const {
  diffBufferSync, patchBufferSync, diffBuffer, patchBuffer,
  verifySync, verify, verifyBufferSync, verifyBuffer,
} = bzdelta;
export default bzdelta;
