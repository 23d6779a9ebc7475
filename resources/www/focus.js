// The keyboard's way through the page: Tab goes round the controls of the
// open panel (the settings, or else the conversation) and never leaves them
// for a stop the learner cannot see, and a focused control is never left
// under the settings' sticky heading.

import { $ } from "./ui.js";

const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])";

function stops(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter(
    (el) => !el.disabled && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden");
}

function wrapTab(event) {
  if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
  const dialog = $("settings");
  const list = stops(dialog.open ? dialog : $("app"));
  if (list.length === 0) return;
  const first = list[0], last = list[list.length - 1];
  const target = event.shiftKey
    ? (document.activeElement === first || !list.includes(document.activeElement)) && last
    : (document.activeElement === last || !list.includes(document.activeElement)) && first;
  if (!target) return;
  event.preventDefault();
  target.focus();
}

// Scrolls the settings panel so that the focused control clears its heading,
// once the browser has scrolled it to the panel's edge.
function clearHeading(event) {
  const dialog = $("settings");
  const head = dialog.querySelector(".dialog-head");
  const control = event.target;
  if (control === dialog || head.contains(control)) return;
  requestAnimationFrame(() => {
    const covered = head.getBoundingClientRect().bottom + 8 - control.getBoundingClientRect().top;
    if (covered > 0) dialog.scrollTop -= covered;
  });
}

export function setupFocus() {
  document.addEventListener("keydown", wrapTab);
  $("settings").addEventListener("focusin", clearHeading);
}
