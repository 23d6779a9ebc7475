// Pellora's front end: a partner for spoken English practice. Each concern
// lives in a module of its own; this one wires them, renders the state the
// application handed over and then tells the application the page is ready.

import { available, call, connect, on } from "./native.js";
import { $, clearStatuses, keepEndInView, notice } from "./ui.js";
import { setupChat } from "./chat.js";
import { renderSpeech, setupSpeech } from "./speech.js";
import { setupListening } from "./listening.js";
import { setupMicrophone } from "./microphone.js";
import { renderVoicePack, setupVoicePack } from "./voicepack.js";
import { openSettings, setupSettings } from "./settings.js";
import { setupSignIn } from "./signin.js";
import { setupFocus } from "./focus.js";

setupChat({ needKey: openSettings });
setupSpeech();
setupListening();
setupMicrophone();
setupVoicePack();
setupSettings();
setupSignIn();
setupFocus();

on("mail_failed", () => notice("无法打开邮件程序。"));
on("share_done", (ok, message) => {
  if (ok === "0") notice(`分享失败${message ? `：${message}` : "。"}`);
});
window.addEventListener("beforeunload", () => call("pageChange"));
// A line sent is the learner's next action: what the last one left goes.
$("composer").addEventListener("submit", clearStatuses);
keepEndInView($("messages"));

renderSpeech();
renderVoicePack();

if (!available) {
  notice("请在佩洛拉应用中打开此页面。");
  for (const id of ["send", "talk", "open-settings"]) $(id).disabled = true;
}

$("input").focus();
connect();
