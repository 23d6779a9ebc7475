// Hold to talk: while the learner holds the talk button (pointer, or Space or
// Enter on the focused button) the microphone listens; the recognised text
// goes into the input box, where the learner checks it before sending. One
// round at a time: until the last one is recognised the button is busy.

import { call, on, state } from "./native.js";
import { $, nextId, notice, talkStatus } from "./ui.js";
import { micAnswer, askForMicrophone } from "./microphone.js";

// Texts for failures that arrive without a message of their own. The codes
// themselves mean nothing to the learner: they go to the log only.
const FAILURES = {
  NO_PERMISSION: "没有麦克风权限：请在菜单「佩洛拉」里勾选「允许使用麦克风」。",
  // Nothing captured: a tap rather than a hold.
  NO_MATCH: "按得太短，没有听到声音：请按住按钮说话，说完再松开。",
  ASR_FAILED: "语音识别失败，请再说一遍。",
};
const UNKNOWN_FAILURE = "语音识别出错，请再按住按钮说一遍。";

const ASKING = "请先在弹出的窗口里回答是否允许使用麦克风，然后再按住按钮说话。";
const ALLOWED = "已允许使用麦克风：请再按住按钮说话。";
const NO_MODEL = "语音模型未安装，这次可能识别不了：请在设置里下载语音包。";
const RECOGNISED = "识别完成：请检查后发送。";

let held = false;        // the button is held down right now
let round = null;        // id of the listening round under way
let waitingForMic = false;
let holdingKey = null;   // the key (event.code) pressed on the button, until it is released

// Whether the learner is holding the button to speak (or about to).
export function listening() {
  return held;
}

// What recognition has: the application sends it afresh with every round,
// ahead of the round's first event, so a model copied in by hand counts.
function modelMissing() {
  return state().sttAvailable === false;
}

// Released, with the round's words still being recognised.
function setBusy(busy) {
  const button = $("talk");
  button.classList.toggle("busy", busy);
  button.setAttribute("aria-busy", String(busy));
}

function setHeld(down) {
  held = down;
  $("talk").setAttribute("aria-pressed", String(down));
  if (!down) $("talk").classList.remove("listening");
}

function press() {
  if (held) return;
  // A new round would drop the words of the one being recognised.
  if (round) return;
  // The partner's voice must not reach the microphone.
  call("stopSpeaking");
  setHeld(true);
  notice("");
  // Every press starts a round. Without the learner's leave the application
  // refuses it, and the question is asked then: a hold never waits for an
  // answer, so one that ended meanwhile cannot start listening afterwards.
  round = nextId("stt-");
  $("talk").classList.add("listening");
  talkStatus("正在准备麦克风……");
  call("startListening", [round]);
}

function release() {
  if (!held) return;
  setHeld(false);
  if (round) {
    talkStatus("正在识别……");
    setBusy(true);
    call("stopListening");
  }
}

// The round is over, and with it the hold, whether or not the learner has
// let go yet (a release that comes later has nothing to end).
function endRound() {
  round = null;
  setHeld(false);
  setBusy(false);
}

// The answer to the question a hold raised, or a change in the menu: either
// way what the talk status says of the permission follows it. A question
// closed unanswered leaves nothing to say: the next hold asks again.
function onMicAnswer(granted, unanswered = false) {
  const shown = $("talk-status").textContent;
  const aboutPermission = waitingForMic || shown === ALLOWED || shown === FAILURES.NO_PERMISSION;
  waitingForMic = false;
  if (!aboutPermission) return;
  if (unanswered) talkStatus("");
  else if (granted) talkStatus(ALLOWED);
  else talkStatus(FAILURES.NO_PERMISSION, true);
}

function onReady(id) {
  if (id !== round) return;
  if (!held) talkStatus("正在识别……");
  else if (modelMissing()) talkStatus(`正在听……松开结束。${NO_MODEL}`, true);
  else talkStatus("正在听……松开结束");
}

function onFinal(id, text) {
  if (id !== round) return;
  endRound();
  text = (text || "").trim();
  if (!text) {
    talkStatus("没有听清，请再说一遍。", true);
    return;
  }
  const input = $("input");
  input.value = input.value.trim() ? `${input.value.trim()} ${text}` : text;
  talkStatus(RECOGNISED);
  input.focus();
}

// Not yet asked in this run: the question comes now, and the hold is over.
function askFirst() {
  waitingForMic = true;
  talkStatus(ASKING);
  askForMicrophone();
}

function onError(id, code, message) {
  // A refusal for want of permission may come before the round has its id.
  if (id !== round && !(round && !id)) return;
  endRound();
  if (code === "NO_PERMISSION" && micAnswer() !== "granted" && micAnswer() !== "denied") {
    askFirst();
    return;
  }
  // The recogniser's own words say what to do: for a missing model, where to
  // get one or the folder to copy one into.
  const text = code === "NO_PERMISSION" ? FAILURES.NO_PERMISSION : message || FAILURES[code] || UNKNOWN_FAILURE;
  talkStatus(text, true);
}

// The words put into the box are what the status speaks of: once the box is
// emptied there is nothing left to check.
function forgetRecognised() {
  if (!$("input").value.trim() && $("talk-status").textContent === RECOGNISED) talkStatus("");
}

const HOLD_KEYS = new Set([" ", "Enter"]);

// A key pressed on the button does nothing more until it is released: when
// the round ends by itself (at its time limit) the focus moves to the input
// box, where the key's auto-repeat would type spaces or send the line.
function swallowHeldKey(event) {
  if (event.code !== holdingKey) return;
  if (event.type === "keyup") holdingKey = null;
  event.preventDefault();
  if (event.type === "keydown") event.stopImmediatePropagation();
}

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
    if (event.repeat) return;
    holdingKey = event.code;
    press();
  });
  document.addEventListener("keydown", swallowHeldKey, true);
  document.addEventListener("keyup", swallowHeldKey, true);
  // Released while another window has the keyboard, the key never comes up here.
  window.addEventListener("blur", () => { holdingKey = null; });
  button.addEventListener("keyup", (event) => {
    if (!HOLD_KEYS.has(event.key)) return;
    event.preventDefault();
    release();
  });
  button.addEventListener("blur", release);
  button.addEventListener("click", (event) => event.preventDefault());
  // A closed window is no longer held: its round ends as a release ends it.
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) release();
  });
  $("input").addEventListener("input", forgetRecognised);
  on("mic_granted", () => onMicAnswer(true));
  on("mic_denied", (why) => onMicAnswer(false, why === "unanswered"));
  on("stt_ready", onReady);
  on("stt_final", onFinal);
  on("stt_error", onError);
}
