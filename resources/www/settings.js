// The settings panel: the chat-service key with a connection test; it holds
// the speech, microphone, voice-pack and sign-in controls too.

import { call, on, onState, prefs } from "./native.js";
import { $, nextId, setStatus } from "./ui.js";
import { refreshVoicePack, renderVoicePack } from "./voicepack.js";
import { renderSpeech } from "./speech.js";
import { chatFailureText, noReplyText } from "./chatfailures.js";
import { onChatFailure } from "./chat.js";
import { refreshMicrophone } from "./microphone.js";

let testId = null;
let testedKey = "";        // the key typed for the last test, "" when it was the saved one
let aboutTypedKey = false;  // the result line speaks of a key typed and not saved
let savingKey = null;  // the key on its way to the store, until the preferences come back
let returnFocus = null;  // where the focus goes when the panel closes, when not to the gear
const SPEECH_SETTINGS = ["voice", "rate", "pitch"];

function renderKey() {
  const saved = Boolean(prefs().apiKey);
  const key = $("api-key");
  // The saved key is never put back into the page: the field only takes a new one.
  key.placeholder = saved ? "已保存（输入新密钥可替换）" : "sk-…";
  setStatus($("key-state"), saved ? "密钥已保存。" : "还没有保存密钥。");
}

// Chats always use their own model, so there is no model to choose; one
// chosen in an earlier version would only mislead the connection test.
function forgetModel() {
  if (prefs().model) call("setPref", ["model", ""]);
}

// `returnTo`: the control that gets the focus back when the panel closes
// (the gear when none is given).
export function openSettings(returnTo = null) {
  returnFocus = returnTo;
  renderKey();
  renderSpeech();
  renderVoicePack();
  refreshVoicePack();
  refreshMicrophone();
  const dialog = $("settings");
  if (!dialog.open) dialog.showModal();
  $("api-key").focus();
}

function closeSettings() {
  const dialog = $("settings");
  if (dialog.open) dialog.close();
}

function save() {
  const key = $("api-key").value.trim();
  if (key) {
    savingKey = key;
    call("setPref", ["apiKey", key]);
  }
  $("api-key").value = "";
  aboutTypedKey = false;
  setStatus($("key-result"), key ? "正在保存……" : "没有要保存的内容：请先输入密钥。", !key);
}

// Chats use the saved key only, so a test names the key it tried: one typed
// and not saved yet works for no chat until it is saved.
function unsaved(key) {
  return Boolean(key) && key !== (prefs().apiKey || "");
}

function keyName(key) {
  if (unsaved(key)) return "刚输入的密钥（还没有保存）";
  return prefs().apiKey ? "已保存的密钥" : "";
}

function testConnection() {
  testId = nextId("test-");
  testedKey = $("api-key").value.trim();
  aboutTypedKey = unsaved(testedKey);
  setStatus($("key-result"), aboutTypedKey ? "正在测试刚输入的密钥……" : "正在测试连接……");
  // An empty field falls back to the saved key on the native side, which
  // tests the model that chats use.
  call("testConnection", [testId, testedKey]);
}

// A success is news of the last test only: a chat failing since says otherwise.
function forgetSuccess() {
  const result = $("key-result");
  if (result.textContent.includes("连接成功")) setStatus(result, "");
}

// A key typed and not saved goes with the panel, and so does what was said
// of it: reopened, the panel shows what is saved.
function forgetTypedKey() {
  $("api-key").value = "";
  if (!aboutTypedKey) return;
  aboutTypedKey = false;
  testId = null;
  setStatus($("key-result"), "");
}

// The disk did not keep a setting: said beside it, while the controls go
// back to what is stored with the preferences that come next.
// The usual causes are said in words; any other in the system's own.
const WRITE_FAILURES = {
  ENOSPC: "磁盘已满，请清理出一些空间后再试。",
  EDQUOT: "磁盘配额已用完，请清理出一些空间后再试。",
  EACCES: "没有写入配置文件夹的权限。",
  EPERM: "没有写入配置文件夹的权限。",
  EROFS: "配置文件夹所在的磁盘是只读的。",
};

function onPrefError(name, reason, cause) {
  const text = `设置没有保存：${WRITE_FAILURES[cause] || `无法写入配置文件（${reason}）。`}`;
  if (name === "apiKey") {
    savingKey = null;
    setStatus($("key-result"), text, true);
  } else if (SPEECH_SETTINGS.includes(name)) {
    setStatus($("speech-result"), text, true);
  }
}

function onTest(id, json) {
  if (id !== testId) return;
  testId = null;
  let result = {};
  try {
    result = JSON.parse(json) || {};
  } catch (error) {
    result = { error: "结果无法读取" };
  }
  // Said of the key as it stands now: one saved while the test ran is the saved one.
  const key = keyName(testedKey);
  aboutTypedKey = unsaved(testedKey);
  // A success with neither a reply nor a token counted came from something
  // other than the service: a login page answers with 200 too, and a chat
  // through it fails for want of a reply.
  const answered = result.reply || result.prompt_tokens || result.completion_tokens;
  if (result.ok && !answered) {
    setStatus($("key-result"), noReplyText(`${key}连接失败`, "重新测试"), true);
  } else if (result.ok) {
    const reply = result.reply ? `，回复「${result.reply}」` : "";
    const toSave = aboutTypedKey ? "点「保存」后，对话才会用这个密钥。" : "";
    setStatus($("key-result"), `${key}连接成功：模型 ${result.model || ""}${reply}，用时 ${result.ms} 毫秒。${toSave}`);
  } else {
    setStatus($("key-result"), chatFailureText(`${key}连接失败`, result.code, result.error || "未知错误"), true);
  }
}

export function setupSettings() {
  $("open-settings").addEventListener("click", () => openSettings());
  $("close-settings").addEventListener("click", closeSettings);
  const dialog = $("settings");
  // A click on the backdrop (outside the panel's box) closes it too.
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) {
      const box = dialog.getBoundingClientRect();
      const inside = event.clientX >= box.left && event.clientX <= box.right &&
                     event.clientY >= box.top && event.clientY <= box.bottom;
      if (!inside) closeSettings();
    }
  });
  dialog.addEventListener("close", () => {
    forgetTypedKey();
    (returnFocus || $("open-settings")).focus();
    returnFocus = null;
  });
  $("save-key").addEventListener("click", save);
  $("test-key").addEventListener("click", testConnection);
  $("api-key").addEventListener("keydown", (event) => {
    if (event.key === "Enter") save();
  });
  on("llm_test", onTest);
  on("pref_error", onPrefError);
  // A new choice is a new attempt: what was said of the last one goes.
  for (const name of SPEECH_SETTINGS) $(name).addEventListener("change", () => setStatus($("speech-result"), ""));
  onChatFailure(forgetSuccess);
  forgetModel();
  onState((patch) => {
    if (!("prefs" in patch)) return;
    forgetModel();
    renderKey();
    // The preferences come back after every save, once it is on disk or
    // refused: only the key the store now holds says the save went through.
    if (savingKey === null) return;
    const saved = prefs().apiKey === savingKey;
    savingKey = null;
    const result = $("key-result");
    if (result.textContent !== "正在保存……") return;
    setStatus(result, saved ? "已保存。" : "没有保存：密钥太长，请检查后重新输入。", !saved);
  });
  renderKey();
}
