// Placeholder for a tabbed layout that has not been designed yet. Kept as a
// module so the view list stays complete; opening it changes nothing.
export function initTabs() {}
