#!/usr/bin/env node
// Draws the page's shipped pictures (ui/src/assets) anew from the drawings
// below, at the sizes the page's file table gives them:
//   prototype-store.jpg   1080 × 1080  the shop front of the top bar's
//                                      multi-shop entry, drawn at 18 px
//   promotion-center.png  1024 × 1024  the loud-hailer of the promotion
//                                      pill, drawn at 26 px
//   wechat-help.png        675 × 609   the WeChat support code of the
//                                      toolbox window, drawn 130 px wide
//   group-*.png            140 × 140   the codes of the four user groups,
//                                      drawn 130 px wide at most
// The shapes are made to read at the size the page draws them, so they are
// bold and few; the pictures hold no text (their captions are the page's).
// The codes are real QR codes (error correction H, so that the mark in their
// middle leaves them readable) of the group's or the service's name: the
// maker's own codes take their place when the product ships.
// The build uses the committed pictures; run this only to draw them anew:
//   node scripts/page-pictures.mjs [folder]
// Needs: qrencode, rsvg-convert (librsvg2-bin) and ImageMagick's `convert`.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const OUT_DIR = resolve(process.argv[2] ?? join(repo, 'ui', 'src', 'assets'));
const ORANGE = '#ff6a00';
const WECHAT_GREEN = '#07c160';

// The modules of a QR code of `text`, as rows of booleans (no quiet zone).
function qrModules(text) {
  const rows = execFileSync('qrencode', ['-t', 'ASCII', '-m', '0', '-l', 'H', '-8', text], { encoding: 'utf8' })
    .split('\n').filter((row) => row.length > 0);
  // qrencode draws a module as two characters, "##" dark and "  " light.
  return rows.map((row) => Array.from({ length: row.length / 2 }, (_, column) => row[column * 2] === '#'));
}

// A QR code of `text` centred in a `box` square at (x, y), in whole pixels a
// module, with `mark` (an SVG group drawn in a 24-unit square) on a white
// tile in its middle.
function qrCode(text, { x: left, y: top, box, mark }) {
  const modules = qrModules(text);
  const unit = Math.floor(box / modules.length);
  const size = unit * modules.length;
  const x = left + Math.floor((box - size) / 2);
  const y = top + Math.floor((box - size) / 2);
  const dark = modules.flatMap((row, r) => row.map((on, c) => (on ? `M${c} ${r}h1v1h-1z` : ''))).join('');
  const tile = size * 0.26;
  const at = (size - tile) / 2;
  return `<g transform="translate(${x} ${y})">
    <path transform="scale(${unit})" d="${dark}" fill="#1f2d3d" shape-rendering="crispEdges"/>
    <rect x="${at - unit}" y="${at - unit}" width="${tile + 2 * unit}" height="${tile + 2 * unit}" rx="${unit * 2}" fill="#fff"/>
    <g transform="translate(${at} ${at}) scale(${tile / 24})">${mark}</g>
  </g>`;
}

// Two speech bubbles: a group's talk, or WeChat's own mark in its green.
const bubbles = (colour) => `<rect width="24" height="24" rx="5" fill="${colour}"/>
  <ellipse cx="9.6" cy="10" rx="6.4" ry="5.4" fill="#fff"/>
  <path d="M6 14.2 4.6 17.6 8.6 15.4z" fill="#fff"/>
  <ellipse cx="15.4" cy="14.2" rx="5.2" ry="4.4" fill="#fff" stroke="${colour}" stroke-width="1.3"/>
  <path d="M18 17.6 19.4 20.2 16.2 18.4z" fill="#fff"/>`;

// The mark of a group: its platform's colour, a bubble, and what sets it
// apart (four squares for all platforms, a half for the semi-managed mode).
const groupMark = (colour, extra = '') => `${bubbles(colour)}${extra}`;
const PLATFORMS_MARK = groupMark('#2f6bff', `<g fill="#2f6bff"><rect x="7" y="7.4" width="2.6" height="2.6" rx=".5"/>
  <rect x="10.4" y="7.4" width="2.6" height="2.6" rx=".5"/><rect x="7" y="10.8" width="2.6" height="2.6" rx=".5"/>
  <rect x="10.4" y="10.8" width="2.6" height="2.6" rx=".5"/></g>`);
const TEMU_MARK = groupMark('#fb7701', '<circle cx="9.6" cy="10" r="2.4" fill="#fb7701"/>');
const SEMI_TEMU_MARK = groupMark('#fb7701', '<path d="M9.6 7.6a2.4 2.4 0 0 1 0 4.8z" fill="#fb7701"/><circle cx="9.6" cy="10" r="2.4" fill="none" stroke="#fb7701" stroke-width="1"/>');
const SHEIN_MARK = groupMark('#1f2d3d', '<circle cx="9.6" cy="10" r="2.4" fill="#1f2d3d"/>');

const svg = (width, height, body, background = 'none') => `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">
  <rect width="${width}" height="${height}" fill="${background}"/>${body}</svg>`;

// A shop front on 24 units: an awning of three scallops over a shop with a
// door; on white, since the file is a JPEG.
const STORE = svg(24, 24, `
  <path d="M4.2 3h15.6l2.2 5.2H2z" fill="${ORANGE}"/>
  <path d="M2 8.2h6.7a3.35 3.35 0 0 1-6.7 0zM8.65 8.2h6.7a3.35 3.35 0 0 1-6.7 0zM15.3 8.2H22a3.35 3.35 0 0 1-6.7 0z" fill="${ORANGE}"/>
  <path d="M4 12.4V21h16v-8.6" fill="none" stroke="${ORANGE}" stroke-width="2.2" stroke-linejoin="round"/>
  <rect x="9.6" y="15" width="4.8" height="6" rx=".6" fill="${ORANGE}"/>`, '#fff');

// A loud-hailer on 24 units: its bell, its handle and two waves.
const PROMOTION = svg(24, 24, `
  <path d="M3 9.4a1.6 1.6 0 0 1 1.6-1.6H8L15.2 3.6v16.8L8 16.2H4.6A1.6 1.6 0 0 1 3 14.6z" fill="${ORANGE}"/>
  <path d="M6.4 16.2h3.2l1.2 4.6a.9.9 0 0 1-.9 1.2H8.7a1 1 0 0 1-1-.8z" fill="${ORANGE}"/>
  <path d="M18.2 8.6a4.6 4.6 0 0 1 0 6.8M20.6 6a8.2 8.2 0 0 1 0 12" fill="none" stroke="${ORANGE}" stroke-width="2" stroke-linecap="round"/>`);

// The WeChat support code: the code on white in a thin green frame.
const SUPPORT = svg(675, 609, `
  <rect x="10" y="10" width="655" height="589" rx="36" fill="#fff" stroke="${WECHAT_GREEN}" stroke-width="12"/>
  ${qrCode('Valtmoren跨境工具箱 微信客服', { x: 92, y: 59, box: 491, mark: bubbles(WECHAT_GREEN) })}`, '#fff');

const group = (name, mark) => svg(140, 140, qrCode(`Valtmoren跨境工具箱 ${name}`, { x: 6, y: 6, box: 128, mark }), '#fff');

const PICTURES = [
  { file: 'prototype-store.jpg', width: 1080, height: 1080, drawing: STORE },
  { file: 'promotion-center.png', width: 1024, height: 1024, drawing: PROMOTION },
  { file: 'wechat-help.png', width: 675, height: 609, drawing: SUPPORT },
  { file: 'group-platforms.png', width: 140, height: 140, drawing: group('全平台交流群', PLATFORMS_MARK) },
  { file: 'group-temu.png', width: 140, height: 140, drawing: group('Temu 全托交流群', TEMU_MARK) },
  { file: 'group-semi-temu.png', width: 140, height: 140, drawing: group('Temu 半托交流群', SEMI_TEMU_MARK) },
  { file: 'group-shein.png', width: 140, height: 140, drawing: group('Shein 全托交流群', SHEIN_MARK) },
];

mkdirSync(OUT_DIR, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'shopdesk-pictures-'));
try {
  for (const { file, width, height, drawing } of PICTURES) {
    const source = join(work, `${file}.svg`);
    const png = join(work, `${file}.png`);
    writeFileSync(source, drawing);
    execFileSync('rsvg-convert', ['-w', String(width), '-h', String(height), '-o', png, source]);
    const target = join(OUT_DIR, file);
    if (file.endsWith('.jpg')) {
      execFileSync('convert', [png, '-background', '#fff', '-flatten', '-strip', '-quality', '90', target]);
    } else {
      execFileSync('convert', [png, '-strip', '-define', 'png:compression-level=9', target]);
    }
    console.log(`${target} ${width}×${height}`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
