// Types of the module for `import`: the named exports of index.d.ts, and all
// of them together as the default export.
import * as bzdelta from './index.js';

export * from './index.js';
export default bzdelta;
