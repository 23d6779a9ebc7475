// The conversation: typed lines go to the chat service with everything said
// so far, replies stream into their bubble, and the learner can stop one.

import { call, on } from "./native.js";
import { $, nextId } from "./ui.js";
import { speak } from "./speech.js";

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
let pending = null;  // { id, bubble, text } of the reply on its way
let onNeedKey = () => {};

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
  bubble.scrollIntoView({ block: "end" });
  return bubble;
}

function setBubbleText(bubble, text) {
  bubble.querySelector(".text").textContent = text;
  bubble.scrollIntoView({ block: "end" });
}

function addReadAloud(bubble, text) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "read-aloud";
  button.setAttribute("aria-label", "朗读这句");
  button.innerHTML = SPEAKER_ICON;
  button.addEventListener("click", () => speak(text));
  bubble.append(button);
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

function showFailure(text) {
  const bubble = addBubble("error", text);
  bubble.setAttribute("role", "alert");
}

export function send(text) {
  text = (text || "").trim();
  if (!text || pending) return false;
  addReadAloud(addBubble("me", text), text);
  history.push({ role: "user", content: text });
  const id = nextId("chat-");
  pending = { id, bubble: addBubble("bot pending", ""), text: "" };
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
  setBubbleText(reply.bubble, text);
  reply.bubble.removeAttribute("aria-busy");
  addReadAloud(reply.bubble, text);
  history.push({ role: "assistant", content: text });
  finish();
  speak(text);  // a partner answers out loud; the button beside it reads it again
}

function onError(id, code, message) {
  const reply = current(id);
  if (!reply) return;
  reply.bubble.remove();
  history.pop();  // the learner's line goes again with the next try
  finish();
  // A missing key is the learner's to fix here, so it gets the page's own words.
  const text = (code === "NO_KEY" ? CHAT_FAILURES.NO_KEY : message) || CHAT_FAILURES[code] || "对话服务出错，请重试。";
  showFailure(code && code !== "NO_KEY" ? `对话失败（${code}）：${text}` : text);
  if (code === "NO_KEY") onNeedKey();
}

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
  } else {
    reply.bubble.remove();
    history.pop();
    addBubble("info", "已停止回复。");
  }
  finish();
}

// `needKey` runs when a chat is refused for want of a key.
export function setupChat({ needKey }) {
  onNeedKey = needKey;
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
