// The diagnostic files of a logs folder, read in the order their lines were
// written (as diagnostic_logs.hpp does for the C++ tests). A category's log
// is split by calendar day (UTC+8) and, within a day, into segments:
// "<category>-<YYYY-MM-DD>.log" is segment 1, "<category>-<YYYY-MM-DD>-<NN>.log"
// segment NN. A run across midnight UTC+8 leaves two days' files, and neither
// folder order nor name order is the order of writing.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const DATED = /^([a-z]+(?:-[a-z]+)*)-(\d{4}-\d{2}-\d{2})(?:-(\d+))?\.log$/;
const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// The dated files of `folder` whose category begins with `prefix` ('' for
// every category), by day, then segment; of several categories, those of
// one day come category by category. None when the folder is missing.
export function diagnosticFiles(folder, prefix = '') {
  let entries;
  try {
    entries = readdirSync(folder, { withFileTypes: true });
  } catch {
    return [];
  }
  return entries
    .map((entry) => ({ entry, parts: entry.isFile() ? DATED.exec(entry.name) : null }))
    .filter(({ parts }) => parts && parts[1].startsWith(prefix))
    .map(({ entry, parts }) => ({
      path: join(folder, entry.name), category: parts[1], date: parts[2], segment: Number(parts[3] ?? 1),
    }))
    .sort((a, b) => byText(a.date, b.date) || byText(a.category, b.category) || a.segment - b.segment)
    .map((file) => file.path);
}

// Their whole text, one file after the other.
export function diagnosticText(folder, prefix = '') {
  return diagnosticFiles(folder, prefix).map((path) => readFileSync(path, 'utf8')).join('');
}
