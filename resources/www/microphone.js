// The learner's answer to the microphone question, as the application last
// reported it, and the settings control that asks for it.

import { call, on } from "./native.js";
import { $, setStatus } from "./ui.js";

const TEXTS = {
  unknown: "按住说话要用到麦克风：点下面的按钮允许使用。",
  asking: "正在询问……",
  granted: "已允许使用麦克风。",
  denied: "没有允许使用麦克风：可在菜单「佩洛拉」里勾选「允许使用麦克风」。",
};

let answer = "unknown";  // a key of TEXTS

function render() {
  setStatus($("mic-state"), TEXTS[answer], answer === "denied");
  $("allow-mic").hidden = answer === "granted";
}

function settle(granted) {
  answer = granted ? "granted" : "denied";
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

export function setupMicrophone() {
  $("allow-mic").addEventListener("click", askForMicrophone);
  on("mic_granted", () => settle(true));
  on("mic_denied", () => settle(false));
  render();
}
