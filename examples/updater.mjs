// An updater: checks that a downloaded patch fits the installed file, then
// applies it in place, atomically, with a progress line; Ctrl-C stops it and
// leaves the installed file as it was.
//
//   node examples/updater.mjs INSTALLED PATCH
//
// Exit status: 0 updated, 1 the patch does not fit (or another failure),
// 130 interrupted.
import { patch, verify } from 'bzdelta';

const [installed, patchFile] = process.argv.slice(2);
if (!installed || !patchFile) {
  console.error('usage: node updater.mjs INSTALLED PATCH');
  process.exit(2);
}

const controller = new AbortController();
process.once('SIGINT', () => controller.abort());

const percent = ({ done, total }) => (total ? `${Math.floor((100 * done) / total)}%` : `${done} B`);

try {
  // The patch below would refuse a wrong file as well, writing nothing; a
  // verification first tells before anything is stopped or replaced.
  console.log(`verifying ${patchFile}`);
  const { checked, newSize } = await verify(installed, patchFile, {
    signal: controller.signal,
    onProgress: (p) => console.log(`verifying: ${percent(p)}`),
  });
  if (!checked) console.log('the patch has no checksum trailer: the installed file is not checked');
  // The new file is written beside the installed one and renamed over it
  // once complete: a crash or a Ctrl-C leaves the old file or the new one.
  await patch(installed, installed, patchFile, {
    atomic: true,
    signal: controller.signal,
    onProgress: (p) => console.log(`applying: ${percent(p)}`),
  });
  console.log(`updated ${installed} (${newSize} bytes)`);
} catch (error) {
  if (error.name === 'AbortError') {
    console.error('interrupted: nothing was changed');
    process.exit(130);
  }
  console.error(`cannot update ${installed}: ${error.message}`);
  process.exit(1);
}
