// Builds the test extension for one origin: a copy of the sources whose
// manifest carries the public key of that origin, so Chromium gives the copy
// the id the host was built to serve.
import { createHash, createPublicKey } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// The key file of each origin and the build setting that holds its id.
export const ORIGINS = {
  v1: 'ZARN_V1_EXTENSION_ID',
  'dispatch-login': 'ZARN_DISPATCH_LOGIN_EXTENSION_ID',
  dispatch: 'ZARN_DISPATCH_EXTENSION_ID',
  greeting: 'ZARN_GREETING_EXTENSION_ID',
  official: 'ZARN_OFFICIAL_EXTENSION_ID',
};

export function publicKeyDer(role) {
  const pem = readFileSync(join(here, 'keys', `${role}.pem`));
  return createPublicKey(pem).export({ type: 'spki', format: 'der' });
}

// Chromium's id for an unpacked extension with a manifest key: the first
// 128 bits of SHA-256 of the key, one letter a-p per hex digit.
export function extensionId(role) {
  const hex = createHash('sha256').update(publicKeyDer(role)).digest('hex').slice(0, 32);
  return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join('');
}

export function stampExtension(role, outDir) {
  if (!(role in ORIGINS)) throw new Error(`unknown extension origin ${role}`);
  mkdirSync(outDir, { recursive: true });
  const manifest = JSON.parse(readFileSync(join(here, 'manifest.template.json'), 'utf8'));
  manifest.key = publicKeyDer(role).toString('base64');
  writeFileSync(join(outDir, 'manifest.json'), JSON.stringify(manifest, null, 2));
  copyFileSync(join(here, 'worker.js'), join(outDir, 'worker.js'));
  return { dir: outDir, id: extensionId(role) };
}
