// What a rule workspace shares with the pieces of its tab (the tables and the
// editor): they are its children and live exactly as long as it does. The
// workspace provides, under this key:
//   inputs         the workspace's props (kind, owner, service, shop sources, profiles, ...)
//   busy           ref: one operation at a time (load, save, switch, deletion, migration)
//   cloudTargets   computed: the cloud status's targets of the hosting mode's platform
//   fullMode       computed: the full-managed hosting mode is pressed
//   plansAvailable computed: the plans tab may list and save
//   listed         computed: the rules, or on the plans tab the plans, of the last load
//   closeWhileBusy (dialogRef) => Promise: closes a dialog that refuses to close while busy
//   saved          ({ plan, wasNew, id }) => Promise: the toast and the reload after a save
export const RULE_WORKSPACE = Symbol('rule workspace');
