// The shared browser tables of the browser, package and rules views.
export const BROWSER_NAMES = Object.freeze({
  chrome: 'Google Chrome',
  edge: 'Microsoft Edge',
  browser360: '360安全浏览器',
  ziniao: '紫鸟浏览器',
  zhanfu: '站斧浏览器',
});

// A kind's display name; a kind the table does not know shows as it is.
export const browserName = (kind) => BROWSER_NAMES[kind] ?? kind;

// A managed profile as lists and pickers name it.
export const profileLabel = (profile) => `${browserName(profile.browser)} · ${profile.accountLabel}`;

// Kinds whose profiles the program starts itself; the others are vendor clients.
export const MANAGED_BROWSERS = Object.freeze(['chrome', 'edge', 'browser360']);
