// The learner's answer to the microphone question and the settings control
// that asks for it. The answer is kept by the application and can change in
// its menu at any time, so the page shows only what it heard in this run and
// asks again, silently, before it shows an answer heard earlier.

import { call, on } from "./native.js";
import { $, setStatus } from "./ui.js";

const TEXTS = {
  unknown: "按住说话要用到麦克风。第一次按住时会确认是否允许；也可以点下面的按钮现在确认。",
  asking: "正在确认……",
  granted: "已允许使用麦克风。",
  denied: "没有允许使用麦克风：可在菜单「佩洛拉」里勾选「允许使用麦克风」。",
};

let answer = "unknown";  // a key of TEXTS

// The button asks only while there is no answer: once the learner has said
// no, the application keeps that answer until it is changed in the menu,
// which the text names.
function render() {
  setStatus($("mic-state"), TEXTS[answer], answer === "denied");
  $("allow-mic").hidden = answer !== "unknown";
}

function settle(granted) {
  answer = granted ? "granted" : "denied";
  render();
}

// A question closed without an answer (Escape, or its window closed) answered
// nothing: the next hold or click asks again.
function unsettle() {
  if (answer === "asking") answer = "unknown";
  render();
}

export function micAnswer() {
  return answer;
}

// The application answers at once when the learner has answered before.
export function askForMicrophone() {
  if (answer !== "granted") answer = "asking";
  render();
  call("requestMic");
}

// Before the settings show an answer heard earlier in this run, the application
// is asked again: once answered, it replies at once and asks the learner nothing.
export function refreshMicrophone() {
  if (answer !== "granted" && answer !== "denied") return;
  answer = "asking";
  render();
  call("requestMic");
}

export function setupMicrophone() {
  $("allow-mic").addEventListener("click", askForMicrophone);
  on("mic_granted", () => settle(true));
  on("mic_denied", (why) => (why === "unanswered" ? unsettle() : settle(false)));
  // Listening works only with leave, and is refused without it (while the
  // question is up, its answer is awaited instead).
  on("stt_ready", () => settle(true));
  on("stt_error", (id, code) => {
    if (code === "NO_PERMISSION" && answer !== "asking") settle(false);
  });
  render();
}
