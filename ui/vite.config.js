// The program embeds exactly what this build writes: index.html, one main
// module with its stylesheet, the toolbox window's chunk with its stylesheet
// and the eight pictures. The settings below keep it at those files.
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

const bridge = process.env.SHOPDESK_BRIDGE; // e.g. http://127.0.0.1:PORT of shopdesk-test-bridge
const pageToken = process.env.SHOPDESK_PAGE_TOKEN;

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    // Inlined pictures would drop files from the table and need img-src data:
    // for content the page ships itself.
    assetsInlineLimit: 0,
    // The preload polyfill is dead weight in the two engines the page runs in.
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    reportCompressedSize: false,
  },
  // UI work against the real command layer: the test bridge answers /__ipc.
  server: bridge
    ? { proxy: { '/__ipc': { target: bridge, headers: pageToken ? { 'x-shell-page-token': pageToken } : {} } } }
    : {},
});
