// Reading aloud: the speak operation, the voice, rate and pitch settings
// (kept as preferences so they hold after a restart) and the indicator that
// shows while the application speaks.

import { call, on, onState, prefs, state } from "./native.js";
import { $ } from "./ui.js";

const TRY_TEXT = "Hello! Nice to meet you. Let's practise English together.";

// Chinese, Japanese and Korean script and their punctuation, which the
// English voices would spell out sign by sign.
const CJK = new RegExp(
  "[\u2E80-\u2FDF\u3000-\u303F\u3040-\u31FF\u3200-\u9FFF\uA960-\uA97F\uAC00-\uD7FF" +
  "\uF900-\uFAFF\uFE10-\uFE1F\uFE30-\uFE4F\uFF00-\uFFEF\u{20000}-\u{3FFFF}]+", "gu");

export function hasEnglish(text) {
  return /[A-Za-z]/.test(String(text || ""));
}

// The tips are for reading, not for hearing; only the English is spoken.
export function speak(text) {
  const spoken = String(text || "")
    .split("\n")
    .filter((line) => !/^\s*Tip:/i.test(line))
    .join(" ")
    .replace(CJK, " ")
    .replace(/\s+/g, " ")
    .trim();
  if (hasEnglish(spoken)) call("speak", [spoken]);
}

function voices() {
  try {
    const rows = JSON.parse(state().ttsVoices || "[]");
    return Array.isArray(rows) ? rows : [];
  } catch (error) {
    return [];
  }
}

function multiplier(text) {
  const value = parseFloat(text);
  return value > 0 ? value : 1.0;
}

function renderEngine() {
  const s = state();
  $("engine").textContent = s.ttsReady ? `朗读：${s.ttsEngine || ""}` : "";
}

function renderVoices() {
  const select = $("voice");
  const rows = voices();
  if (document.activeElement === select && select.options.length === rows.length) return;
  // The saved choice when it names a row (the mirrored current voice lags a
  // choice just made until the next full state push), else the current voice.
  const matches = (row, text) => Boolean(text) && (row.name === text || row.label === text);
  const saved = prefs().voice;
  const chosen = rows.some((row) => matches(row, saved)) ? saved : state().ttsVoice;
  select.textContent = "";
  for (const row of rows) {
    const option = document.createElement("option");
    option.value = row.name;
    option.textContent = row.label;
    option.selected = matches(row, chosen);
    select.append(option);
  }
  select.disabled = rows.length === 0;
}

function renderNumber(name) {
  const input = $(name);
  const value = multiplier(prefs()[name]);
  if (document.activeElement !== input) input.value = String(value);
  $(`${name}-value`).textContent = parseFloat(input.value).toFixed(1);
}

export function renderSpeech() {
  renderEngine();
  renderVoices();
  renderNumber("rate");
  renderNumber("pitch");
}

// The bar takes its room from the conversation: a list shown to its end
// stays at its end, so the last reply and its button remain in view.
function setSpeaking(speaking) {
  const list = $("messages");
  const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight <= 4;
  $("speaking").hidden = !speaking;
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function chooseNumber(name, op) {
  const value = parseFloat($(name).value);
  $(`${name}-value`).textContent = value.toFixed(1);
  call(op, [value]);
  call("setPref", [name, String(value)]);
}

// The native side reads the saved settings when its speech front is built;
// they are handed over once more so a voice rebuilt since then has them too.
function reapplySaved() {
  const saved = prefs();
  if (saved.rate) call("setSpeechRate", [multiplier(saved.rate)]);
  if (saved.pitch) call("setTtsPitch", [multiplier(saved.pitch)]);
  if (saved.voice) call("setTtsVoice", [saved.voice]);
}

export function setupSpeech() {
  $("voice").addEventListener("change", () => {
    const name = $("voice").value;
    call("setTtsVoice", [name]);
    call("setPref", ["voice", name]);
  });
  for (const [name, op] of [["rate", "setSpeechRate"], ["pitch", "setTtsPitch"]]) {
    $(name).addEventListener("change", () => chooseNumber(name, op));
    $(name).addEventListener("input", () => {
      $(`${name}-value`).textContent = parseFloat($(name).value).toFixed(1);
    });
  }
  $("try-voice").addEventListener("click", () => speak(TRY_TEXT));
  $("stop-speaking").addEventListener("click", () => call("stopSpeaking"));
  on("tts_start", () => setSpeaking(true));
  on("tts_done", () => setSpeaking(false));
  on("tts_ready", renderSpeech);
  onState((patch) => {
    if ("ttsReady" in patch || "ttsEngine" in patch || "ttsVoices" in patch || "ttsVoice" in patch || "prefs" in patch)
      renderSpeech();
  });
  reapplySaved();
}
