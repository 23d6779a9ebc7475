// The settings panel: the chat-service key and model with a connection test;
// it holds the speech, microphone, voice-pack and sign-in controls too.

import { call, on, onState, prefs } from "./native.js";
import { $, nextId, setStatus } from "./ui.js";
import { refreshVoicePack, renderVoicePack } from "./voicepack.js";
import { renderSpeech } from "./speech.js";
import { refreshMicrophone } from "./microphone.js";

let testId = null;

function renderKey() {
  const saved = Boolean(prefs().apiKey);
  const key = $("api-key");
  // The saved key is never put back into the page: the field only takes a new one.
  key.placeholder = saved ? "已保存（输入新密钥可替换）" : "sk-…";
  setStatus($("key-state"), saved ? "密钥已保存。" : "还没有保存密钥。");
  const model = $("model");
  if (document.activeElement !== model) model.value = prefs().model || "";
}

export function openSettings() {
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
  const model = $("model").value.trim();
  if (key) call("setPref", ["apiKey", key]);
  if (model !== (prefs().model || "")) call("setPref", ["model", model]);
  $("api-key").value = "";
  setStatus($("key-result"), key || model ? "正在保存……" : "没有要保存的内容：请先输入密钥或模型。", !key && !model);
}

function testConnection() {
  testId = nextId("test-");
  setStatus($("key-result"), "正在测试连接……");
  // Empty fields fall back to the saved key and model on the native side.
  call("testConnection", [testId, $("api-key").value.trim(), $("model").value.trim()]);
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
  if (result.ok) {
    const reply = result.reply ? `，回复「${result.reply}」` : "";
    setStatus($("key-result"), `连接成功：模型 ${result.model || ""}${reply}，用时 ${result.ms} 毫秒。`);
  } else {
    const code = result.code ? `（${result.code}）` : "";
    setStatus($("key-result"), `连接失败${code}：${result.error || "未知错误"}`, true);
  }
}

export function setupSettings() {
  $("open-settings").addEventListener("click", openSettings);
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
  dialog.addEventListener("close", () => $("open-settings").focus());
  $("save-key").addEventListener("click", save);
  $("test-key").addEventListener("click", testConnection);
  $("api-key").addEventListener("keydown", (event) => {
    if (event.key === "Enter") save();
  });
  on("llm_test", onTest);
  onState((patch) => {
    if (!("prefs" in patch)) return;
    renderKey();
    const result = $("key-result");
    if (result.textContent === "正在保存……") setStatus(result, "已保存。");
  });
  renderKey();
}
