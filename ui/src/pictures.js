// The pictures shipped with the page, by role. They are files of their own
// (never inlined), so the embedded table holds each of them.
export { default as loginArtwork } from './assets/login-left.png';
export { default as promotionIcon } from './assets/promotion-center.png';
export { default as storeIcon } from './assets/prototype-store.jpg';
