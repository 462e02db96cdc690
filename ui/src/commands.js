// The command layer: one function per program command, each sending a fixed
// argument object, and the two events. Components call these and never
// build command names themselves.
import { Channel, invoke, listen } from './shell/bridge.js';

// The text a component shows for a failed command: the delivered error when
// it is a string (the program's own text), else the component's fallback for
// that operation; without one, the failure itself as text.
export const failureText = (failure, fallback = String(failure)) => (typeof failure === 'string' ? failure : fallback);

// User actions and local tasks
export const recordUserAction = (action) => invoke('record_user_action', { action });
export const snapshot = () => invoke('snapshot');
export const enqueueDemo = (subjectId) => invoke('enqueue_demo', { subjectId });
export const enqueueSales = ({ accountId, subjectId, shopId, date }) =>
  invoke('enqueue_sales', { accountId, subjectId, shopId, date });
export const probePlugin = ({ accountId, accountLabel, subjectId, shopId, desktopDispatch }) =>
  invoke('probe_plugin', { session: { accountId, accountLabel, subjectId, shopId, desktopDispatch } });

// Diagnostics
export const openTaskDiagnostics = () => invoke('open_task_diagnostics');
export const exportTaskDiagnostics = () => invoke('export_task_diagnostics');
export const diagnosticShortcutAvailable = () => invoke('diagnostic_shortcut_available');

// Toolbox account
export const desktopAccountAction = (environment, action, input) =>
  invoke('desktop_account_action', { environment, action, input });
export const desktopLogin = ({ environment, phone, password, smsCode }) =>
  invoke('desktop_login', { environment, phone, password, smsCode });
export const desktopCurrentLogin = () => invoke('desktop_current_login');
export const desktopLoginStatus = () => invoke('desktop_login_status');
export const desktopLogout = () => invoke('desktop_logout');

// Device link and the account's shops
export const cloudStatus = () => invoke('cloud_status');
export const cloudConnect = () => invoke('cloud_connect');
export const cloudDisconnect = () => invoke('cloud_disconnect');
export const cloudAccountShops = () => invoke('cloud_account_shops');

// Browser profiles and the plug-in
export const browserManagement = () => invoke('browser_management');
export const saveBrowserProfile = (input) => invoke('save_browser_profile', { input });
export const deleteBrowserProfile = (id) => invoke('delete_browser_profile', { id });
export const openBrowserProfile = (id, intent) => invoke('open_browser_profile', { id, intent });
export const checkTemuLogin = (profileId) =>
  invoke('query_temu_plugin', { profileId, action: 'CHECK_TEMU_LOGIN' });
export const getTemuShops = (profileId) =>
  invoke('query_temu_plugin', { profileId, action: 'GET_TEMU_SHOPS' });
// The caller's own object: `profileId` null binds the live connection's shop.
export const cloudBindBrowser = (request) => invoke('cloud_bind_browser', request);

// Extension package
export const extensionPackageInfo = () => invoke('extension_package_info');
export const extensionPackageLatestVersion = (browser) =>
  invoke('extension_package_latest_version', { browser });
export const updateExtensionPackage = (browser, version) =>
  invoke('update_extension_package', { browser, version });
export const extensionPackageProfiles = () => invoke('extension_package_profiles');
export const openExtensionPackage = () => invoke('open_extension_package');

// Toolbox portal and guides
export const openToolboxPortal = (expectedAccount, page) =>
  invoke('open_toolbox_portal', { expectedAccount, page });
// `browser` is left out unless the caller gives one.
export const openGuideDownload = (kind, browser) => invoke('open_guide_download', { kind, browser });
export const openToolboxArticle = (url) => invoke('open_toolbox_article', { url });
export const openToolboxDestination = (destination) =>
  invoke('open_toolbox_destination', { destination });
export const toolboxDocuments = (kind) => invoke('toolbox_documents', { kind });

// Desktop update
export const listDesktopReleaseNotes = (page) => invoke('list_desktop_release_notes', { page });
export const checkDesktopUpdate = () => invoke('check_desktop_update');
// `onProgress` receives each UpdateProgress message while the command runs.
export async function installDesktopUpdate(version, onProgress) {
  const progress = new Channel(onProgress);
  try {
    return await invoke('install_desktop_update', { version, progress });
  } finally {
    progress.close();
  }
}

// Settings and the service check
export const autostartEnabled = () => invoke('autostart_enabled');
export const setAutostart = (enabled) => invoke('set_autostart', { enabled });
export const desktopDataDirectory = () => invoke('desktop_data_directory');
export const openDesktopDataDirectory = () => invoke('open_desktop_data_directory');
export const checkDesktopService = () => invoke('check_desktop_service');

// Rules, templates, categories and photos
export const cloudRules = (expectedAccount, operation) =>
  invoke('cloud_rules', { expectedAccount, operation });
export const cloudComplianceTemplates = (expectedAccount, shopId) =>
  invoke('cloud_compliance_templates', { expectedAccount, shopId });
export const queryTemuCategories = (expectedAccount, query) =>
  invoke('query_temu_categories', { expectedAccount, query });
export const queryComplianceFilterConfig = (expectedAccount, profileId, mallId) =>
  invoke('query_compliance_filter_config', { expectedAccount, profileId, mallId });
// The picture's bytes go as the raw body, the account as a request header.
export const cloudSaveTaskPhoto = (bytes, account) =>
  invoke('cloud_save_task_photo', bytes, { headers: { 'x-expected-account': account } });
export const cloudTaskPhotoPreview = (expectedAccount, reference) =>
  invoke('cloud_task_photo_preview', { expectedAccount, reference });

// WeChat binding and the report simulation
// The caller's own object: empty, {watchId} or {checkFollowing: true}.
export const wechatBindingStatus = (request = {}) => invoke('wechat_binding_status', request);
export const createWechatBindingQr = (replace, profile) =>
  invoke('create_wechat_binding_qr', { replace, profile });
export const cancelWechatBindingSwitch = (watchId) => invoke('cancel_wechat_binding_switch', { watchId });
export const wechatReportSimulation = (owner, operation) =>
  invoke('wechat_report_simulation', { owner, operation });

// Events
// The handler receives the event (its payload is null).
export const onDesktopDiagnostics = (handler) => listen('desktop-diagnostics', handler);
// The handler receives the UpdateStatus the event carries.
export const onDesktopUpdateStatus = (handler) => listen('desktop-update-status', handler);
