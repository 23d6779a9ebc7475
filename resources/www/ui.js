// Small page helpers shared by the modules.

export const $ = (id) => document.getElementById(id);

// Shows `text` in a status element; `bad` marks a failure.
export function setStatus(element, text, bad = false) {
  element.textContent = text || "";
  element.classList.toggle("bad", Boolean(bad && text));
}

// A failure or hint for the learner that belongs to no one panel; empty text clears it.
export function notice(text, bad = true) {
  const element = $("notice");
  setStatus(element, text, bad);
  element.hidden = !text;
}

// What the last action left under the conversation; the next action starts without it.
export function clearStatuses() {
  notice("");
  setStatus($("talk-status"), "");
}

// Keeps the end of a scrolling list in view while something beside it takes
// room from it, as long as the learner was looking at the end.
export function keepEndInView(list) {
  let atEnd = true;
  list.addEventListener("scroll", () => {
    atEnd = list.scrollHeight - list.scrollTop - list.clientHeight < 4;
  });
  new ResizeObserver(() => {
    if (atEnd) list.scrollTop = list.scrollHeight;
  }).observe(list);
}

let counter = 0;
export function nextId(prefix) {
  counter += 1;
  return `${prefix}${Date.now().toString(36)}-${counter}`;
}
