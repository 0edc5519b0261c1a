'use strict';
// Loads the native module built by `npm install` (scripts/build.js). Its
// exports are, in order: diffSync, patchSync, diff, patch, DiffTask,
// PatchTask. See index.d.ts and README.md.
const { modulePath } = require('./scripts/locate');

const file = modulePath();
try {
  module.exports = require(file);
} catch (error) {
  if (error.code !== 'MODULE_NOT_FOUND') throw error;
  throw new Error(`bzdelta: ${file} is missing; build it with \`npm install\` ` +
    '(or `node scripts/build.js`)', { cause: error });
}
