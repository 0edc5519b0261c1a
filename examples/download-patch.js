'use strict';
// A patch downloaded into memory and applied there: the patch never touches
// the disk, and the new file is written once, whole, after it has been
// checked.
//
//   node examples/download-patch.js OLD URL OUT
//
// Fetches the patch at URL (Node.js 18 or later has fetch), rebuilds the new
// bytes from OLD in memory and writes them to OUT. A patch made with
// `checksum: true` is checked against OLD and against the bytes rebuilt
// before patchBuffer resolves: a wrong OLD or a damaged download rejects,
// and OUT is not touched.
const fs = require('node:fs/promises');
const { patchBuffer } = require('bzdelta');

async function main([oldPath, url, outPath]) {
  if (!oldPath || !url || !outPath) {
    console.error('usage: node download-patch.js OLD URL OUT');
    return 2;
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  const patch = Buffer.from(await response.arrayBuffer());
  const old = await fs.readFile(oldPath);

  const rebuilt = await patchBuffer(old, patch);
  console.log(`${patch.length}-byte patch: ${rebuilt.length} bytes rebuilt`);
  // Written beside OUT and renamed over it: a reader never sees half a file.
  const temporary = `${outPath}.download-${process.pid}`;
  await fs.writeFile(temporary, rebuilt);
  await fs.rename(temporary, outPath);
  console.log(`wrote ${outPath}`);
  return 0;
}

main(process.argv.slice(2)).then((code) => { process.exitCode = code; }, (error) => {
  console.error(`cannot apply the patch: ${error.message}`);
  process.exitCode = 1;
});
