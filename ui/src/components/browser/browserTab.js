// What the browser tab shares with its dialogs: they are its children and
// live as long as it does (one instance per sign-in). The tab provides, under
// this key:
//   busy             ref: a save, a delete or a shop link is in flight
//   opening          ref: the local id of the profile being opened, or null
//   view             shallowRef: the last successful browser_management answer
//   profiles         computed: its profiles, in the order received
//   notify           (text, needsAttention = false): the tab's notice
//   refreshProfiles  () => Promise: the tab's one profile read
//   openProfile      (id, intent) => Promise: the tab's launch of a profile
//   loginQuery       (profileId) => Promise: the one pending CHECK_TEMU_LOGIN of a profile
//   showHelp         (kind, vendor): the open-help dialog
export const BROWSER_TAB = Symbol('browser tab');

// Launch answers that the open-help dialog explains, and whether as a vendor client.
export const HELP_MODES = Object.freeze({ manualInBrowser: false, vendorClient: true });

// A native modal dialog that nothing but its own operation closes while busy.
export const refuseWhileBusy = (busy) => (event) => {
  if (busy.value && (event.type === 'cancel' || event.key === 'Escape')) event.preventDefault();
};
