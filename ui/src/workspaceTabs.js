// The workspace's tabs: the three fixed ones always open, the closable
// diagnostics tab on request. The last active tab other than diagnostics is
// kept in local storage and comes back at the next start.
import { ref, watch } from 'vue';

const WORKSPACE_KEY = 'shopdesk-workspace-v1';
const RESTORABLE_TABS = ['browsers', 'schedule', 'subscription'];

function restoredTab() {
  try {
    const active = JSON.parse(localStorage.getItem(WORKSPACE_KEY))?.active;
    if (RESTORABLE_TABS.includes(active)) return active;
  } catch {
    // unreadable: the first tab
  }
  return 'browsers';
}

export function createWorkspaceTabs() {
  const openTabs = ref([...RESTORABLE_TABS]);
  const activeTab = ref(restoredTab());

  watch([activeTab, openTabs], ([active]) => {
    if (active === 'diagnostics') return;
    try {
      localStorage.setItem(WORKSPACE_KEY, JSON.stringify({ active }));
    } catch {
      // storage refused: the tab is simply not remembered
    }
  }, { deep: true });

  function openTab(key) {
    if (!openTabs.value.includes(key)) openTabs.value.push(key);
    activeTab.value = key;
  }

  function closeTab(key) {
    const index = openTabs.value.indexOf(key);
    if (index < 0) return;
    openTabs.value.splice(index, 1);
    if (activeTab.value !== key) return;
    activeTab.value = openTabs.value[Math.max(index - 1, 0)] ?? 'browsers';
  }

  return { openTabs, activeTab, openTab, closeTab };
}
