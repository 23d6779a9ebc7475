// The one door to the native side. The desktop shell injects window.__PL_MAC
// (initial state and `call`), window.__PL_macSet (merges state patches) and
// the window.__PL_emit accessor before any script of the page runs; every
// other module goes through the functions here.

const shell = window.__PL_MAC || null;
const eventHandlers = new Map();
const stateListeners = [];

// Whether the page runs inside the application at all (a plain browser has no shell).
export const available = shell !== null;

export function call(op, args = []) {
  if (shell) shell.call(op, args);
}

export function state() {
  return (shell && shell.state) || {};
}

export function prefs() {
  return state().prefs || {};
}

// `handler(a, b, c)` runs for each event `name` the native side emits.
export function on(name, handler) {
  if (!eventHandlers.has(name)) eventHandlers.set(name, []);
  eventHandlers.get(name).push(handler);
}

// `listener(patch)` runs after each state patch has been merged.
export function onState(listener) {
  stateListeners.push(listener);
}

function dispatch(name, a, b, c) {
  for (const handler of eventHandlers.get(name) || []) {
    try {
      handler(a, b, c);
    } catch (error) {
      console.error("event", name, error);
    }
  }
}

// Installs the event function and the patch hook. Assigning __PL_emit tells
// the native side the page is ready, so call this once everything listens.
export function connect() {
  if (!shell) return;
  const merge = window.__PL_macSet;
  if (typeof merge === "function") {
    window.__PL_macSet = (json) => {
      merge(json);
      let patch = {};
      try {
        patch = JSON.parse(json) || {};
      } catch (error) {
        return;  // the shell ignored it too
      }
      for (const listener of stateListeners) listener(patch);
    };
  }
  window.__PL_emit = dispatch;
}
