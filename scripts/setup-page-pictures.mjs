#!/usr/bin/env node
// Takes the two pictures of the extension setup page from a real Chromium
// extensions page, in headless Debian Chromium, and writes them as lossy WebP
// into app/launch/setup_page (or the folder given as the first argument):
//   extensions-step.webp  540 × 351  the extensions page under a sketch of the
//                                    address bar holding its address, with the
//                                    developer-mode switch turned on and marked
//   install-step.webp     540 × 279  the same page with "加载未打包的扩展程序"
//                                    (load unpacked) marked, and the card of
//                                    the extension it loaded, switched on
// The build compiles the committed pictures; run this only to take them anew:
//   node scripts/setup-page-pictures.mjs [folder]
// Needs: playwright-core (tests/ui-e2e/node_modules, from `npm ci`),
// /usr/bin/chromium with its Chinese UI (Debian package chromium-l10n),
// fonts-noto-cjk, and ImageMagick's `convert` with WebP.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(repo, 'tests', 'ui-e2e', 'package.json'))('playwright-core');

const CHROMIUM = process.env.SHOPDESK_CHROMIUM || '/usr/bin/chromium';
const CHINESE_UI = '/usr/lib/chromium/locales/zh-CN.pak';
const OUT_DIR = resolve(process.argv[2] ?? join(repo, 'app', 'launch', 'setup_page'));
// The sizes the setup page lays the pictures out for.
const EXTENSIONS_STEP = { file: 'extensions-step.webp', width: 540, height: 351 };
const INSTALL_STEP = { file: 'install-step.webp', width: 540, height: 279 };
// Everything is drawn at twice the final size and scaled down once at the end.
const SCALE = 2;
// The extensions page at this width lays its cards out in one column, so the
// loaded extension stands right under the toolbar.
const PAGE_WIDTH = 720;
const PAGE_HEIGHT = 520;
// White kept above and below the extension's card in the second picture.
const BAND_MARGIN = 14;
const WEBP_QUALITY = 88;
const PATIENCE_MS = 30000;

if (!existsSync(CHINESE_UI)) {
  throw new Error(`${CHINESE_UI} is missing: install chromium-l10n, or the pictures show an English page`);
}

const scratch = mkdtempSync(join(tmpdir(), 'setup-page-pictures-'));
const extension = join(scratch, 'extension');
mkdirSync(extension);
writeFileSync(join(extension, 'manifest.json'), JSON.stringify({
  manifest_version: 3, name: 'Valtmoren跨境工具箱插件', version: '1.0.0', description: 'TEMU 全托店铺与客户端联动',
}));

const profile = join(scratch, 'profile');
// Chromium on the scratch profile, in Chinese, with the unpacked extension
// loaded when `withExtension` (the switch set that loads one in headless mode).
function launch(withExtension) {
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    timeout: PATIENCE_MS,
    viewport: { width: PAGE_WIDTH, height: PAGE_HEIGHT },
    deviceScaleFactor: SCALE,
    locale: 'zh-CN',
    reducedMotion: 'reduce',
    env: { ...process.env, LANGUAGE: 'zh_CN', LANG: 'zh_CN.UTF-8' },
    ignoreDefaultArgs: true,
    args: [
      '--headless=new', '--no-sandbox', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-gpu', '--hide-scrollbars',
      '--remote-debugging-pipe', `--user-data-dir=${profile}`, '--lang=zh-CN',
      ...(withExtension ? [`--disable-extensions-except=${extension}`, `--load-extension=${extension}`] : []),
      'about:blank',
    ],
  });
}

// A region of a page in CSS pixels, widened by `margin` on every side.
const around = (box, margin) => ({
  x: box.x - margin, y: box.y - margin, width: box.width + 2 * margin, height: box.height + 2 * margin,
});

// chrome://extensions with developer mode turned on (a click on its switch,
// as the user does), and, once the extension is loaded, its card.
async function shootExtensionsPage(context, withExtension) {
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(PATIENCE_MS);
  await page.goto('chrome://extensions/');
  const devMode = page.locator('#devMode');
  await devMode.waitFor();
  if ((await devMode.getAttribute('aria-checked')) !== 'true') await devMode.click();
  const loadUnpacked = page.locator('#loadUnpacked');
  await loadUnpacked.waitFor();
  if ((await page.getByText('开发者模式').count()) === 0) throw new Error('the extensions page is not in Chinese');
  const shot = {
    devMode: around(await devMode.boundingBox(), 6),
    loadUnpacked: around(await loadUnpacked.boundingBox(), 4),
    toolbarBottom: await page.locator('extensions-toolbar').evaluate((toolbar) => toolbar.getBoundingClientRect().bottom),
  };
  if (withExtension) {
    const card = page.locator('extensions-item').filter({ hasText: 'Valtmoren' });
    await card.waitFor();
    const enabled = card.locator('#enableToggle');
    if ((await enabled.getAttribute('aria-checked')) !== 'true') throw new Error('the loaded extension is not switched on');
    Object.assign(shot, { card: await card.boundingBox(), enabled: around(await enabled.boundingBox(), 5) });
  }
  // The pointer would leave a hover shade on whatever it last touched.
  await page.mouse.move(PAGE_WIDTH - 1, PAGE_HEIGHT - 1);
  return { ...shot, png: await page.screenshot({ type: 'png' }) };
}

const MARK = 'position:absolute;border:2px solid #e8412c;border-radius:8px;box-shadow:0 0 0 3px #e8412c33';
const mark = (box, top = 0) => `<div style="${MARK};left:${box.x}px;top:${box.y + top}px;width:${box.width}px;height:${box.height}px"></div>`;

// The page with a sketch of the browser's tab strip and address bar above it.
function extensionsStepHtml(shot) {
  const bar = 88;
  return `<body style="margin:0;width:${PAGE_WIDTH}px;height:${EXTENSIONS_STEP.height * PAGE_WIDTH / EXTENSIONS_STEP.width}px;
    overflow:hidden;position:relative;font:13px 'Noto Sans CJK SC',sans-serif;background:#fff">
  <div style="height:40px;background:#dee1e6;display:flex;align-items:flex-end;padding-left:10px">
    <div style="width:210px;height:32px;background:#fff;border-radius:8px 8px 0 0;display:flex;align-items:center;
      gap:8px;padding:0 12px;color:#1f1f1f"><span style="width:14px;height:14px;border-radius:3px;background:#5f6368"></span>扩展程序</div>
  </div>
  <div style="height:48px;display:flex;align-items:center;gap:14px;padding:0 12px;color:#5f6368;
    border-bottom:1px solid #dadce0;font-size:17px">
    <span>←</span><span>→</span><span>↻</span>
    <div style="flex:1;height:32px;border-radius:16px;background:#f1f3f4;display:flex;align-items:center;
      padding:0 14px;color:#1f1f1f;font-size:14px">chrome://extensions</div>
  </div>
  ${mark({ x: 88, y: 46, width: PAGE_WIDTH - 96, height: 36 })}
  <img src="data:image/png;base64,${shot.png.toString('base64')}" style="position:absolute;left:0;top:${bar}px;
    width:${PAGE_WIDTH}px;height:${PAGE_HEIGHT}px">
  ${mark(shot.devMode, bar)}
</body>`;
}

// Two bands of the page, one over the other: its head with the toolbar and
// "加载未打包的扩展程序", and the card of the extension just loaded with its switch on.
function installStepHtml(shot) {
  const image = `<img src="data:image/png;base64,${shot.png.toString('base64')}" style="position:absolute;left:0;
    width:${PAGE_WIDTH}px;height:${PAGE_HEIGHT}px`;
  const head = { top: 0, height: shot.toolbarBottom };
  const card = { top: shot.card.y - BAND_MARGIN, height: shot.card.height + 2 * BAND_MARGIN };
  const band = ({ top, height }, marks) => `<div style="position:relative;height:${height}px;overflow:hidden">
    ${image};top:${-top}px">${marks.map((box) => mark(box, -top)).join('')}</div>`;
  return `<body style="margin:0;width:${PAGE_WIDTH}px;height:${INSTALL_STEP.height * PAGE_WIDTH / INSTALL_STEP.width}px;
    overflow:hidden;background:#fff">
  ${band(head, [shot.loadUnpacked])}
  ${band(card, [shot.enabled])}
</body>`;
}

async function compose(context, html, picture) {
  const page = await context.newPage();
  try {
    await page.setContent(html);
    await page.evaluate(() => Promise.all([...document.images].map((image) => image.decode())));
    const height = Math.round(picture.height * PAGE_WIDTH / picture.width);
    const png = await page.screenshot({ type: 'png', clip: { x: 0, y: 0, width: PAGE_WIDTH, height } });
    const source = join(scratch, `${picture.file}.png`);
    writeFileSync(source, png);
    const target = join(OUT_DIR, picture.file);
    execFileSync('convert', [source, '-resize', `${picture.width}x${picture.height}!`, '-strip',
      '-define', 'webp:lossless=false', '-define', 'webp:method=6', '-quality', String(WEBP_QUALITY), target]);
    const written = readFileSync(target);
    // A plain lossy file ("VP8 ") of the promised size, no extended header.
    const size = [written.readUInt16LE(26) & 0x3fff, written.readUInt16LE(28) & 0x3fff];
    if (written.toString('latin1', 8, 16) !== 'WEBPVP8 ' || size[0] !== picture.width || size[1] !== picture.height) {
      throw new Error(`${target} is no ${picture.width} × ${picture.height} lossy WebP`);
    }
    console.log(`${target}: ${picture.width} × ${picture.height}, ${written.length} bytes`);
  } finally {
    await page.close();
  }
}

// Each picture from its own start of Chromium: the first before the extension
// is there, the second with it loaded.
const steps = [
  [false, (shot) => extensionsStepHtml(shot), EXTENSIONS_STEP],
  [true, (shot) => {
    const bands = shot.toolbarBottom + shot.card.height + 2 * BAND_MARGIN;
    if (shot.card.y + shot.card.height > PAGE_HEIGHT || bands > INSTALL_STEP.height * PAGE_WIDTH / INSTALL_STEP.width) {
      throw new Error('the extension card does not fit the second picture');
    }
    return installStepHtml(shot);
  }, INSTALL_STEP],
];
try {
  for (const [withExtension, html, picture] of steps) {
    const context = await launch(withExtension);
    try {
      await compose(context, html(await shootExtensionsPage(context, withExtension)), picture);
    } finally {
      await context.close();
    }
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
