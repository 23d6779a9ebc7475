// Small page helpers shared by the modules.

export const $ = (id) => document.getElementById(id);

// Shows `text` in a status element; `bad` marks a failure.
export function setStatus(element, text, bad = false) {
  element.textContent = text || "";
  element.classList.toggle("bad", Boolean(bad && text));
}

// The two lines above the input: the notice (a failure or hint that belongs
// to no one panel) and the talk button's status. Only the newest failure
// shows: a failure on one line clears a failure on the other.
const LINES = ["notice", "talk-status"];

function showLine(id, text, bad) {
  if (text && bad) {
    for (const other of LINES)
      if (other !== id && $(other).classList.contains("bad")) showLine(other, "", false);
  }
  const element = $(id);
  setStatus(element, text, bad);
  if (id === "notice") element.hidden = !text;
}

// Empty text clears it.
export function notice(text, bad = true) {
  showLine("notice", text, bad);
}

export function talkStatus(text, bad = false) {
  showLine("talk-status", text, bad);
}

// What the last action left under the conversation; the next action starts without it.
export function clearStatuses() {
  notice("");
  talkStatus("");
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
