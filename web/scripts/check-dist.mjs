// Reports the panel as the app embeds it: each file Brotli-compressed at
// quality 11. Fails unless dist holds exactly the page, one script and one
// style sheet, which is all the app's asset table takes, and unless the page
// carries nothing inline that a strict content policy would block.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = new URL('../dist/', import.meta.url).pathname;

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const files = walk(dist).map((path) => relative(dist, path)).sort();
const shape = files.map((f) => f.replace(/^assets\/index-[A-Za-z0-9_-]{8}\.(js|css)$/, 'assets/index-*.$1')).sort();
if (JSON.stringify(shape) !== JSON.stringify(['assets/index-*.css', 'assets/index-*.js', 'index.html'])) {
  console.error(`panel: dist must hold exactly three files, found: ${files.join(', ')}`);
  process.exit(1);
}

const page = readFileSync(join(dist, 'index.html'), 'utf8');
const pageFaults = [
  [/<html lang="zh-CN">/.test(page), 'the root element must say lang="zh-CN"'],
  [(page.match(/<div id="root"><\/div>/g) ?? []).length === 1, 'one empty #root division'],
  [!/<style[\s>]/i.test(page), 'no inline style element'],
  [!/\sstyle=/i.test(page), 'no inline style attribute'],
  [!/<script(?![^>]*\ssrc=)[^>]*>/i.test(page), 'no inline script'],
  [!/\son[a-z]+=/i.test(page), 'no inline event handler'],
].filter(([ok]) => !ok);
if (pageFaults.length) {
  console.error(`panel: index.html: ${pageFaults.map(([, what]) => what).join('; ')}`);
  process.exit(1);
}

let total = 0;
for (const file of files) {
  const bytes = readFileSync(join(dist, file));
  const packed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  }).length;
  total += packed;
  console.log(`panel: ${file} ${bytes.length} bytes, ${packed} Brotli`);
}
console.log(`panel: ${total} Brotli bytes in ${files.length} files`);
