// The answer of the slider captcha: the slide scaled to the service's
// 310-pixel reference picture, written as JSON and enciphered with the key
// that came with the puzzle (AES-ECB, PKCS#7, Base64: what the account
// service expects; the browser's own crypto has no ECB).
import { ecb } from '@noble/ciphers/aes.js';
import { utf8ToBytes } from '@noble/ciphers/utils.js';

export const SHOWN_WIDTH = 400;
const REFERENCE_WIDTH = 310;
const POINT_Y = 5;
const AES_KEY_BYTES = new Set([16, 24, 32]);

export function pointText(distancePx) {
  const x = (Math.trunc(distancePx) * REFERENCE_WIDTH) / SHOWN_WIDTH;
  return JSON.stringify({ x, y: POINT_Y });
}

function base64(bytes) {
  let text = '';
  for (const byte of bytes) text += String.fromCharCode(byte);
  return btoa(text);
}

// Throws for a key that AES cannot take as it is: such a puzzle cannot be
// answered, and the point is never sent in the clear instead.
export function pointJson(distancePx, secretKey) {
  const text = pointText(distancePx);
  if (!secretKey) return text;
  const key = utf8ToBytes(secretKey);
  if (!AES_KEY_BYTES.has(key.length)) throw new Error('captcha key of unusable length');
  return base64(ecb(key).encrypt(utf8ToBytes(text)));
}
