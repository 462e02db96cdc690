#!/usr/bin/env node
// Prints the test extension ids computed from the committed keys as the
// initial-cache lines of cmake/test-settings.cmake. With --check, compares
// them with that file instead and exits 1 on any difference.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ORIGINS, extensionId } from './stamp.mjs';

const settings = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'cmake', 'test-settings.cmake');
const lines = Object.entries(ORIGINS).map(
  ([role, variable]) => `set(${variable} "${extensionId(role)}" CACHE STRING "")`,
);

if (process.argv.includes('--check')) {
  const text = readFileSync(settings, 'utf8');
  const missing = lines.filter((line) => !text.includes(line));
  for (const line of missing) console.error(`not in ${settings}: ${line}`);
  process.exit(missing.length === 0 ? 0 : 1);
}
console.log(lines.join('\n'));
