// The conversation: typed lines go to the chat service with everything said
// so far, replies stream into their bubble, and the learner can stop one.

import { call, on, onState, prefs } from "./native.js";
import { $, nextId, notice } from "./ui.js";
import { hasEnglish, speak } from "./speech.js";
import { listening } from "./listening.js";
import { chatFailureText, noReplyText } from "./chatfailures.js";

const SYSTEM_PROMPT =
  "You are Pellora, a warm and patient English conversation partner for Chinese-speaking learners. " +
  "Reply in simple, natural spoken English of two or three short sentences, keep the conversation going " +
  "with a question, and when the learner makes a mistake, add one short line starting with \"Tip:\" " +
  "that shows the correct form.";

const SPEAKER_ICON =
  '<svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true"><path fill="currentColor" ' +
  'd="M3 9v6h4l5 5V4L7 9H3zm13.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4z"/></svg>';

// Texts for failures that arrive without a message of their own.
const CHAT_FAILURES = {
  NO_KEY: "还没有填写对话服务密钥：请在设置里填写并保存。",
  PARSE: "对话内容无法发送，请重试。",
  TIMEOUT: "连接对话服务超时，请稍后重试。",
};

const history = [{ role: "system", content: SYSTEM_PROMPT }];
let pending = null;  // { id, bubble, text, line, mine } of the reply on its way and the line it answers
let onNeedKey = () => {};
let keyFailure = null;  // { text, key }: a failure shown that blames the key saved then
const failureListeners = [];

function addBubble(kind, text) {
  const hint = $("hint");
  if (hint) hint.remove();
  const bubble = document.createElement("div");
  bubble.className = `msg ${kind}`;
  const body = document.createElement("span");
  body.className = "text";
  body.textContent = text;
  bubble.append(body);
  $("messages").append(bubble);
  showEnd();
  return bubble;
}

// New text goes at the end: the list scrolls all the way there, its padding
// included, so a bar that takes room from the list can tell it is there.
function showEnd() {
  const list = $("messages");
  list.scrollTop = list.scrollHeight;
}

function setBubbleText(bubble, text) {
  bubble.querySelector(".text").textContent = text;
  showEnd();
}

// Only a line with English in it is offered again: the voices speak English.
function addReadAloud(bubble, text) {
  if (!hasEnglish(text)) return;
  const button = document.createElement("button");
  button.type = "button";
  button.className = "read-aloud";
  button.setAttribute("aria-label", "朗读这句");
  button.innerHTML = SPEAKER_ICON;
  button.addEventListener("click", () => speak(text));
  bubble.append(button);
  showEnd();
}

function setBusy(busy) {
  const stop = $("stop");
  if (!busy && document.activeElement === stop) $("input").focus();  // the button goes away
  $("send").hidden = busy;
  stop.hidden = !busy;
}

function finish() {
  if (pending) pending.bubble.classList.remove("pending");
  pending = null;
  setBusy(false);
}

// One failure at a time, on the line above the input, which the next line
// sent clears; the conversation keeps only what was said.
function showFailure(text, blamesKey = false) {
  notice(text);
  keyFailure = blamesKey ? { text, key: prefs().apiKey || "" } : null;
}

// A failure that blames the key is no longer true once another key is saved.
function forgetKeyFailure() {
  if (!keyFailure || (prefs().apiKey || "") === keyFailure.key) return;
  if ($("notice").textContent === keyFailure.text) notice("");
  keyFailure = null;
}

export function send(text) {
  text = (text || "").trim();
  if (!text || pending) return false;
  const mine = addBubble("me", text);
  addReadAloud(mine, text);
  history.push({ role: "user", content: text });
  const id = nextId("chat-");
  pending = { id, bubble: addBubble("bot pending", ""), text: "", line: text, mine };
  pending.bubble.setAttribute("aria-busy", "true");
  setBusy(true);
  call("chat", [id, JSON.stringify(history)]);
  return true;
}

function current(id) {
  return pending && pending.id === id ? pending : null;
}

function onDelta(id, piece) {
  const reply = current(id);
  if (!reply) return;
  reply.text += piece;
  setBubbleText(reply.bubble, reply.text);
}

function onDone(id, whole) {
  const reply = current(id);
  if (!reply) return;
  const text = whole || reply.text;
  if (!text.trim()) {
    fail(reply, noReplyText("对话失败", "重新发送"));
    return;
  }
  setBubbleText(reply.bubble, text);
  reply.bubble.removeAttribute("aria-busy");
  addReadAloud(reply.bubble, text);
  history.push({ role: "assistant", content: text });
  finish();
  // A partner answers out loud (the button beside it reads it again), but
  // not into the microphone while the learner holds it, nor from a window
  // the learner has closed.
  if (!listening() && !document.hidden) speak(text);
}

// A line that did not go is the learner's to send again: it goes back into
// the box, before anything typed since.
function putBack(line) {
  const input = $("input");
  const typed = input.value.trim();
  input.value = typed ? `${line} ${typed}` : line;
}

// The exchange did not happen: the conversation keeps neither line, and the
// learner's goes back into the box, so that what the screen shows is what
// the partner is sent next time.
function withdraw(reply) {
  reply.bubble.remove();
  reply.mine.remove();
  history.pop();  // the learner's line goes again with the next try
  finish();
  putBack(reply.line);
}

// A failure is said above the line put back.
function fail(reply, text, blamesKey = false) {
  withdraw(reply);
  showFailure(text, blamesKey);
  for (const listener of failureListeners) listener();
}

// `listener()` runs after each chat that failed, for what that makes untrue.
export function onChatFailure(listener) {
  failureListeners.push(listener);
}

function onError(id, code, message) {
  const reply = current(id);
  if (!reply) return;
  // A missing key is the learner's to fix here, so it gets the page's own words.
  if (code === "NO_KEY") {
    fail(reply, CHAT_FAILURES.NO_KEY, true);
    onNeedKey($("input"));  // closed, the settings hand the focus back to the line
    return;
  }
  fail(reply, chatFailureText("对话失败", code, message || CHAT_FAILURES[code] || "对话服务出错，请重试。"),
       code === "HTTP_401");
}

const STOPPED = "已停止回复：这句话已放回输入框，可以再发送。";

function onAbort(id) {
  const reply = current(id);
  if (!reply) return;
  reply.bubble.removeAttribute("aria-busy");
  if (reply.text) {
    history.push({ role: "assistant", content: reply.text });
    addReadAloud(reply.bubble, reply.text);
    const mark = document.createElement("span");
    mark.className = "stopped";
    mark.textContent = "（已停止）";
    reply.bubble.append(mark);
    finish();
  } else {
    // Stopped before a word came: the line was never answered, as with a failure.
    withdraw(reply);
    notice(STOPPED, false);
  }
}

// The first steps say that chats need a key until one is saved.
function renderHint() {
  const keyHint = $("key-hint");
  if (keyHint) keyHint.hidden = Boolean(prefs().apiKey);
}

// `needKey(returnTo)` opens the settings at the key: when a chat is refused
// for want of one (closed, they give the focus to `returnTo`), and from the
// first steps.
export function setupChat({ needKey }) {
  onNeedKey = needKey;
  $("add-key").addEventListener("click", () => onNeedKey());
  onState((patch) => {
    if (!("prefs" in patch)) return;
    renderHint();
    forgetKeyFailure();
  });
  renderHint();
  $("composer").addEventListener("submit", (event) => {
    event.preventDefault();
    const input = $("input");
    if (send(input.value)) input.value = "";
  });
  $("stop").addEventListener("click", () => {
    if (pending) call("abort", [pending.id]);
  });
  on("llm_delta", onDelta);
  on("llm_done", onDone);
  on("llm_error", onError);
  on("llm_abort", onAbort);
}
