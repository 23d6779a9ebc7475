// Hold to talk: while the learner holds the talk button (pointer, or Space or
// Enter on the focused button) the microphone listens; the recognised text
// goes into the input box, where the learner checks it before sending. One
// round at a time: until the last one is recognised the button is busy.

import { call, on } from "./native.js";
import { $, nextId, notice, setStatus } from "./ui.js";
import { micAnswer, askForMicrophone } from "./microphone.js";

const FAILURES = {
  NO_PERMISSION: "没有麦克风权限：请在设置里允许使用麦克风，或在菜单「佩洛拉」里勾选「允许使用麦克风」。",
  ASR_FAILED: "语音识别失败，请再说一遍。",
};

let held = false;        // the button is held down right now
let round = null;        // id of the listening round under way
let waitingForMic = false;

function status(text, bad = false) {
  setStatus($("talk-status"), text, bad);
}

// Whether the learner is holding the button to speak (or about to).
export function listening() {
  return held;
}

// Released, with the round's words still being recognised.
function setBusy(busy) {
  const button = $("talk");
  button.classList.toggle("busy", busy);
  button.setAttribute("aria-busy", String(busy));
}

function begin() {
  round = nextId("stt-");
  $("talk").classList.add("listening");
  status("正在准备麦克风……");
  call("startListening", [round]);
}

function press() {
  if (held) return;
  // A new round would drop the words of the one being recognised.
  if (round) return;
  // The partner's voice must not reach the microphone.
  call("stopSpeaking");
  held = true;
  $("talk").setAttribute("aria-pressed", "true");
  notice("");
  // Every press listens, also when the application found no recognition model
  // at its last report: one copied in by hand since is used from this round on.
  if (micAnswer() !== "granted") {
    // Asked for every press until granted: the application remembers the
    // learner's answer and replies at once when there is one.
    waitingForMic = true;
    status("正在请求麦克风权限……");
    askForMicrophone();
    return;
  }
  begin();
}

function release() {
  if (!held) return;
  held = false;
  waitingForMic = false;
  $("talk").setAttribute("aria-pressed", "false");
  $("talk").classList.remove("listening");
  if (round) {
    status("正在识别……");
    setBusy(true);
    call("stopListening");
  }
}

function endRound() {
  round = null;
  $("talk").classList.remove("listening");
  setBusy(false);
}

function onMicAnswer(granted) {
  if (!waitingForMic) return;
  waitingForMic = false;
  if (!granted) status(FAILURES.NO_PERMISSION, true);
  else if (held) begin();
  else status("已允许使用麦克风：请按住按钮说话。");
}

function onReady(id) {
  if (id !== round) return;
  status(held ? "正在听……松开结束" : "正在识别……");
}

function onFinal(id, text) {
  if (id !== round) return;
  endRound();
  text = (text || "").trim();
  if (!text) {
    status("没有听清，请再说一遍。", true);
    return;
  }
  const input = $("input");
  input.value = input.value.trim() ? `${input.value.trim()} ${text}` : text;
  status("识别完成：请检查后发送。");
  input.focus();
}

function onError(id, code, message) {
  // A refusal for want of permission may come before the round has its id.
  if (id !== round && !(round && !id)) return;
  endRound();
  if (held) {
    held = false;
    $("talk").setAttribute("aria-pressed", "false");
  }
  // The recogniser's own words say what to do: for a missing model, where to
  // get one or the folder to copy one into.
  const text = code === "NO_PERMISSION" ? FAILURES.NO_PERMISSION : message || FAILURES[code] || "语音识别出错。";
  status(code && !FAILURES[code] ? `${text}（${code}）` : text, true);
}

const HOLD_KEYS = new Set([" ", "Enter"]);

export function setupListening() {
  const button = $("talk");
  button.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    button.setPointerCapture(event.pointerId);
    press();
  });
  button.addEventListener("pointerup", release);
  button.addEventListener("pointercancel", release);
  button.addEventListener("keydown", (event) => {
    if (!HOLD_KEYS.has(event.key)) return;
    event.preventDefault();  // no click, no form submit
    if (!event.repeat) press();
  });
  button.addEventListener("keyup", (event) => {
    if (!HOLD_KEYS.has(event.key)) return;
    event.preventDefault();
    release();
  });
  button.addEventListener("blur", release);
  button.addEventListener("click", (event) => event.preventDefault());
  on("mic_granted", () => onMicAnswer(true));
  on("mic_denied", () => onMicAnswer(false));
  on("stt_ready", onReady);
  on("stt_final", onFinal);
  on("stt_error", onError);
}
