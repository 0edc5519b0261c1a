// A build server's release step: patches from each of many old releases to
// the new one, made concurrently, a few at a time, each with its share of
// the cores.
//
//   node examples/build-server.mjs NEW OUTDIR OLD...
//
// Writes OUTDIR/<old name>-to-<new name>.patch for each OLD, with the
// checksum trailer, and prints each patch's size.
import { availableParallelism, cpus } from 'node:os';
import { basename, join } from 'node:path';
import { mkdir, stat } from 'node:fs/promises';
import { diff } from 'bzdelta';

const [newRelease, outDir, ...oldReleases] = process.argv.slice(2);
if (!newRelease || !outDir || oldReleases.length === 0) {
  console.error('usage: node build-server.mjs NEW OUTDIR OLD...');
  process.exit(2);
}
await mkdir(outDir, { recursive: true });

// Each diff holds a thread of Node's worker pool (4 unless
// UV_THREADPOOL_SIZE says otherwise) for its whole run: run at most that
// many at once, and split the cores between them.
const cores = typeof availableParallelism === 'function' ? availableParallelism() : cpus().length;
const poolSize = Number(process.env.UV_THREADPOOL_SIZE) || 4;
const concurrent = Math.min(oldReleases.length, Math.max(1, poolSize - 1));
const threads = Math.max(1, Math.floor(cores / concurrent));

const queue = [...oldReleases];
const made = [];
async function worker() {
  for (let old = queue.shift(); old !== undefined; old = queue.shift()) {
    const out = join(outDir, `${basename(old)}-to-${basename(newRelease)}.patch`);
    await diff(old, newRelease, out, { checksum: true, threads });
    made.push([out, (await stat(out)).size]);
  }
}
const started = Date.now();
await Promise.all(Array.from({ length: concurrent }, worker));
for (const [out, size] of made.sort()) console.log(`${out}: ${size} bytes`);
console.log(`${made.length} patches in ${Date.now() - started} ms, ${concurrent} at a time, ` +
  `${threads} threads each`);
