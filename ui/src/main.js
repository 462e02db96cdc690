// Boot: the reporter first (every window, before any component exists), then
// the root component: ToolboxWindow where the program set `toolboxWindow`
// before this code ran, App everywhere else.
import { createApp } from 'vue';
import './theme.css';
import App from './App.vue';
import { installDragRegions } from './shell/bridge.js';
import { installUserActionReporter } from './userActions.js';

installUserActionReporter();

const toolbox = window.toolboxWindow;
if (toolbox) {
  // A module or stylesheet that fails to load leaves the window empty.
  import('./ToolboxWindow.vue').then(({ default: ToolboxWindow }) => {
    createApp(ToolboxWindow, { section: toolbox.section, account: toolbox.account }).mount('#app');
  }, (error) => console.error(error));
} else {
  installDragRegions();
  createApp(App).mount('#app');
}
