// Screenshots of the X display: `xwd` output (ZPixmap, 24/32 bits per
// pixel, as Xvfb writes it) turned into a PNG, cropped to a rectangle.
import { execFile } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { promisify } from 'node:util';
import { deflateSync } from 'node:zlib';

const run = promisify(execFile);

function crcTable() {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
}
const CRC = crcTable();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function layout(xwd) {
  const be = xwd.readUInt32BE(0) < 0x10000;
  const u32 = (i) => (be ? xwd.readUInt32BE(i * 4) : xwd.readUInt32LE(i * 4));
  const bitsPerPixel = u32(11);
  if (bitsPerPixel !== 32 && bitsPerPixel !== 24) throw new Error(`xwd: ${bitsPerPixel} bits per pixel`);
  return {
    width: u32(4),
    height: u32(5),
    byteOrder: u32(7),
    bpp: bitsPerPixel / 8,
    bytesPerLine: u32(12),
    pixels: u32(0) + u32(19) * 12,
  };
}

function rgbAt(xwd, l, x, y) {
  const src = l.pixels + y * l.bytesPerLine + x * l.bpp;
  // LSB first: B, G, R in memory.
  if (l.byteOrder === 0) return [xwd[src + 2], xwd[src + 1], xwd[src]];
  return [xwd[src + l.bpp - 3], xwd[src + l.bpp - 2], xwd[src + l.bpp - 1]];
}

// [r, g, b] of one screen point.
export function pixelOf(xwd, x, y) {
  return rgbAt(xwd, layout(xwd), x, y);
}

// XWD header fields are 32-bit in the writer's byte order; pixels follow the
// header, the window name and the colour map.
export function xwdToPng(xwd, rect) {
  const l = layout(xwd);
  const { x = 0, y = 0, w = l.width, h = l.height } = rect ?? {};
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let row = 0; row < h; row++) {
    raw[row * (w * 3 + 1)] = 0;
    for (let col = 0; col < w; col++) {
      const [r, g, b] = rgbAt(xwd, l, x + col, y + row);
      const dst = row * (w * 3 + 1) + 1 + col * 3;
      raw[dst] = r;
      raw[dst + 1] = g;
      raw[dst + 2] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The whole screen of $DISPLAY, cropped to `rect`, written to `path`.
export async function screenshot(path, rect) {
  const { stdout } = await run('xwd', ['-root', '-silent'], { encoding: 'buffer', maxBuffer: 64 << 20 });
  await writeFile(path, xwdToPng(stdout, rect));
}
