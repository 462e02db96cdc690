// The toolbox window's pictures: the support picture and the QR codes of the
// user groups.
export { default as supportPicture } from './assets/wechat-help.png';
export { default as groupPlatforms } from './assets/group-platforms.png';
export { default as groupTemu } from './assets/group-temu.png';
export { default as groupSemiTemu } from './assets/group-semi-temu.png';
export { default as groupShein } from './assets/group-shein.png';
