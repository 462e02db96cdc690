// Addresses the page compares with or opens: settings of the build, handed to
// Vite by the build (the same values the program itself is built with).
const env = import.meta.env ?? {};

export const SERVICE_ORIGIN = env.VITE_SERVICE_ORIGIN || 'https://api.valtmoren.example';
export const TEST_SERVICE_ORIGIN = env.VITE_TEST_SERVICE_ORIGIN || 'https://test-api.valtmoren.example';
export const HELP_ORIGIN = env.VITE_HELP_ORIGIN || 'https://help.zarn.invalid';

export const TEST_MULTISTORE_URL = `${TEST_SERVICE_ORIGIN}/api/multistore_api`;
export const SETUP_TUTORIAL_URL = `${HELP_ORIGIN}/front/docDetail/1400`;
// The Temu seller centre's home page, shown and copied by the open-help dialog.
export const TEMU_SELLER_HOME = env.VITE_SELLER_CENTRE_URL || 'https://seller.kuajingmaihuo.com/';
