// The shared browser tables of the browser, package and rules views.
export const BROWSER_NAMES = Object.freeze({
  chrome: 'Google Chrome',
  edge: 'Microsoft Edge',
  browser360: '360安全浏览器',
  ziniao: '紫鸟浏览器',
  zhanfu: '站斧浏览器',
});

// Kinds whose profiles the program starts itself; the others are vendor clients.
export const MANAGED_BROWSERS = Object.freeze(['chrome', 'edge', 'browser360']);
