// Pellora's front end: a conversation partner for spoken English. Everything
// native goes through window.__PL_MAC.call(op, args); answers come back as
// events through window.__PL_emit and as state through window.__PL_MAC.state.
(function () {
  "use strict";

  var native = window.__PL_MAC || null;
  var $ = function (id) { return document.getElementById(id); };

  var SYSTEM_PROMPT =
    "You are Pellora, a warm and patient English conversation partner for Chinese-speaking learners. " +
    "Reply in simple, natural spoken English of two or three short sentences, keep the conversation going " +
    "with a question, and when the learner makes a mistake, add one short line starting with \"Tip:\" " +
    "that shows the correct form.";

  var SPEAKER_ICON =
    '<svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true"><path fill="currentColor" ' +
    'd="M3 9v6h4l5 5V4L7 9H3zm13.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4z"/></svg>';

  var history = [{ role: "system", content: SYSTEM_PROMPT }];
  var counter = 0;
  var chat = null;        // { id, bubble, text } of the reply being received
  var listening = null;   // id of the listening round
  var micAnswer = null;   // "granted" | "denied" | "asking" | null
  var pendingPress = false;
  var testId = null;

  function call(op, args) {
    if (native) native.call(op, args || []);
  }

  function state() {
    return (native && native.state) || {};
  }

  function nextId(prefix) {
    counter += 1;
    return prefix + Date.now().toString(36) + "-" + counter;
  }

  function notice(text) {
    var el = $("notice");
    el.textContent = text || "";
    el.hidden = !text;
  }

  // ---- messages -----------------------------------------------------------

  function addBubble(kind, text) {
    var hint = document.querySelector("#messages .hint");
    if (hint) hint.remove();
    var el = document.createElement("div");
    el.className = "msg " + kind;
    var body = document.createElement("span");
    body.className = "text";
    body.textContent = text;
    el.appendChild(body);
    $("messages").appendChild(el);
    el.scrollIntoView({ block: "end" });
    return el;
  }

  function setBubbleText(el, text) {
    el.querySelector(".text").textContent = text;
    el.scrollIntoView({ block: "end" });
  }

  function addSpeakButton(el, text) {
    var button = document.createElement("button");
    button.type = "button";
    button.className = "speak";
    button.title = "朗读";
    button.innerHTML = SPEAKER_ICON;
    button.addEventListener("click", function () { speak(text); });
    el.appendChild(button);
  }

  function showError(text) {
    addBubble("error", text);
  }

  // ---- chat ----------------------------------------------------------------

  function send(text) {
    text = (text || "").trim();
    if (!text || chat) return;
    addSpeakButton(addBubble("me", text), text);
    history.push({ role: "user", content: text });
    var id = nextId("chat-");
    chat = { id: id, bubble: addBubble("bot pending", ""), text: "" };
    setBusy(true);
    call("chat", [id, JSON.stringify(history)]);
  }

  function setBusy(busy) {
    $("send").hidden = busy;
    $("stop").hidden = !busy;
  }

  function endChat() {
    if (chat) chat.bubble.classList.remove("pending");
    chat = null;
    setBusy(false);
  }

  function onDelta(id, piece) {
    if (!chat || chat.id !== id) return;
    chat.text += piece;
    setBubbleText(chat.bubble, chat.text);
  }

  function onDone(id, whole) {
    if (!chat || chat.id !== id) return;
    var text = whole || chat.text;
    setBubbleText(chat.bubble, text);
    addSpeakButton(chat.bubble, text);
    history.push({ role: "assistant", content: text });
    endChat();
    speak(text);
  }

  function onChatError(id, code, message) {
    if (!chat || chat.id !== id) return;
    chat.bubble.remove();
    history.pop();  // the learner's line goes again with the next try
    endChat();
    if (code === "NO_KEY") {
      showError("请先在设置里填写对话服务密钥。");
      openSettings();
    } else {
      showError(message || code);
    }
  }

  function onAbort(id) {
    if (!chat || chat.id !== id) return;
    if (chat.text) history.push({ role: "assistant", content: chat.text });
    else chat.bubble.remove();
    endChat();
  }

  // ---- speech output -------------------------------------------------------

  function speak(text) {
    // The tips are for reading, not for hearing.
    var spoken = text.split("\n").filter(function (line) { return !/^\s*Tip:/i.test(line); }).join(" ");
    call("speak", [spoken]);
  }

  function showVoiceStatus() {
    var s = state();
    $("voice-status").textContent = s.ttsReady ? "朗读：" + (s.ttsEngine || "") : "朗读：准备中";
  }

  function fillVoices() {
    var s = state();
    var select = $("voice");
    var rows = [];
    try { rows = JSON.parse(s.ttsVoices || "[]"); } catch (e) { rows = []; }
    select.textContent = "";
    rows.forEach(function (row) {
      var option = document.createElement("option");
      option.value = row.name;
      option.textContent = row.label;
      option.selected = row.label === s.ttsVoice || row.name === s.ttsVoice;
      select.appendChild(option);
    });
    select.disabled = rows.length === 0;
  }

  function fillPrefs() {
    var prefs = state().prefs || {};
    var key = $("api-key");
    if (document.activeElement !== key) {
      key.value = "";
      key.placeholder = prefs.apiKey ? "已保存（输入新密钥可替换）" : "sk-…";
    }
    ["rate", "pitch"].forEach(function (name) {
      var value = parseFloat(prefs[name]);
      if (value > 0) {
        $(name).value = value;
        $(name + "-value").textContent = value.toFixed(1);
      }
    });
  }

  // ---- listening -----------------------------------------------------------

  function micDown(event) {
    event.preventDefault();
    if (listening || chat) return;
    if (state().sttAvailable === false) {
      notice("语音识别模型未安装：请在设置里下载语音包。");
      return;
    }
    if (micAnswer !== "granted") {
      if (micAnswer === "asking") return;
      micAnswer = "asking";
      pendingPress = true;
      call("requestMic");
      return;
    }
    startListening();
  }

  function micUp() {
    pendingPress = false;
    if (listening) call("stopListening");
    $("mic").classList.remove("listening");
  }

  function startListening() {
    listening = nextId("stt-");
    $("mic").classList.add("listening");
    notice("正在听……松开结束");
    call("startListening", [listening]);
  }

  function onMicAnswer(granted) {
    micAnswer = granted ? "granted" : "denied";
    if (!granted) {
      notice("没有麦克风权限：可在菜单「佩洛拉」里勾选「允许使用麦克风」。");
      pendingPress = false;
      return;
    }
    notice("麦克风已允许：按住话筒说话。");
    pendingPress = false;
  }

  function onSttFinal(id, text) {
    if (id !== listening) return;
    listening = null;
    $("mic").classList.remove("listening");
    if (text && text.trim()) {
      notice("");
      send(text);
    } else {
      notice("没有听清，请再说一遍。");
    }
  }

  function onSttError(id, code, message) {
    if (id !== listening) return;
    listening = null;
    $("mic").classList.remove("listening");
    if (code === "NO_PERMISSION") {
      micAnswer = null;
      notice("没有麦克风权限：可在菜单「佩洛拉」里勾选「允许使用麦克风」。");
    } else {
      notice(message || code);
    }
  }

  // ---- voice pack ----------------------------------------------------------

  function megabytes(bytes) {
    return (bytes / 1048576).toFixed(1) + " MB";
  }

  function showVoicePack(pack) {
    pack = pack || state().voicePack || { state: "idle", got: 0, total: 0, err: "" };
    var progress = $("pack-progress");
    var status = $("pack-status");
    var start = $("pack-start");
    var cancel = $("pack-cancel");
    progress.hidden = pack.state !== "downloading";
    cancel.hidden = pack.state !== "downloading";
    start.hidden = pack.state === "downloading" || pack.state === "installing" || pack.state === "ready";
    status.className = "small";
    switch (pack.state) {
      case "downloading":
        if (pack.total > 0) {
          progress.max = pack.total;
          progress.value = pack.got;
          status.textContent = "正在下载 " + megabytes(pack.got) + " / " + megabytes(pack.total);
        } else {
          progress.removeAttribute("value");
          status.textContent = "正在下载 " + megabytes(pack.got);
        }
        break;
      case "installing":
        status.textContent = "正在安装……";
        break;
      case "ready":
        status.textContent = "已安装";
        break;
      case "error":
        status.textContent = pack.err || "下载失败";
        status.className = "small bad";
        start.textContent = "重试";
        break;
      default:
        status.textContent = "未安装";
        start.textContent = "下载语音包";
    }
  }

  // ---- settings ------------------------------------------------------------

  function openSettings() {
    fillPrefs();
    fillVoices();
    showVoicePack();
    call("voicePackRefresh");
    $("settings").hidden = false;
  }

  function closeSettings() {
    $("settings").hidden = true;
  }

  function saveKey() {
    var key = $("api-key").value.trim();
    if (!key) return;
    call("setPref", ["apiKey", key]);
    $("api-key").value = "";
    $("key-result").textContent = "已保存。";
    $("key-result").className = "small";
  }

  function testKey() {
    testId = nextId("test-");
    var prefs = state().prefs || {};
    $("key-result").textContent = "正在测试……";
    $("key-result").className = "small";
    call("testConnection", [testId, $("api-key").value.trim(), prefs.model || ""]);
  }

  function onTest(id, json) {
    if (id !== testId) return;
    var result = {};
    try { result = JSON.parse(json); } catch (e) { result = {}; }
    var el = $("key-result");
    if (result.ok) {
      el.textContent = "连接正常（" + result.ms + " ms）";
      el.className = "small";
    } else {
      el.textContent = "连接失败：" + (result.error || result.code || "未知错误");
      el.className = "small bad";
    }
  }

  function setNumberPref(name, op) {
    var value = parseFloat($(name).value);
    $(name + "-value").textContent = value.toFixed(1);
    call(op, [value]);
    call("setPref", [name, String(value)]);
  }

  // ---- events --------------------------------------------------------------

  var handlers = {
    llm_delta: onDelta,
    llm_done: onDone,
    llm_error: onChatError,
    llm_abort: onAbort,
    llm_test: onTest,
    stt_final: onSttFinal,
    stt_error: onSttError,
    stt_ready: function () {},
    tts_ready: function () { showVoiceStatus(); fillVoices(); },
    tts_start: function () {},
    tts_done: function () {},
    mic_granted: function () { onMicAnswer(true); },
    mic_denied: function () { onMicAnswer(false); },
    voicepack: function (json) {
      try { showVoicePack(JSON.parse(json)); } catch (e) { /* a report that does not read changes nothing */ }
    },
    share_done: function () {},
    mail_failed: function () { notice("无法打开邮件程序。"); },
  };

  function onEvent(name, a, b, c) {
    var handler = handlers[name];
    if (handler) handler(a, b, c);
  }

  // State patches arrive through __PL_macSet; show them as they land.
  if (native && typeof window.__PL_macSet === "function") {
    var merge = window.__PL_macSet;
    window.__PL_macSet = function (json) {
      merge(json);
      showVoiceStatus();
      if (!$("settings").hidden) { fillVoices(); fillPrefs(); }
      if (state().sttAvailable === false) $("mic").title = "需要先下载语音包";
      else $("mic").title = "按住说话";
    };
  }

  // ---- wiring --------------------------------------------------------------

  $("composer").addEventListener("submit", function (event) {
    event.preventDefault();
    var input = $("input");
    send(input.value);
    input.value = "";
  });
  $("stop").addEventListener("click", function () {
    if (chat) call("abort", [chat.id]);
    call("stopSpeaking");
  });
  $("mic").addEventListener("pointerdown", micDown);
  $("mic").addEventListener("pointerup", micUp);
  $("mic").addEventListener("pointerleave", function () { if (listening || pendingPress) micUp(); });
  $("open-settings").addEventListener("click", openSettings);
  $("close-settings").addEventListener("click", closeSettings);
  $("save-key").addEventListener("click", saveKey);
  $("test-key").addEventListener("click", testKey);
  $("voice").addEventListener("change", function () {
    call("setTtsVoice", [$("voice").value]);
    call("setPref", ["voice", $("voice").value]);
  });
  $("rate").addEventListener("change", function () { setNumberPref("rate", "setSpeechRate"); });
  $("pitch").addEventListener("change", function () { setNumberPref("pitch", "setTtsPitch"); });
  $("rate").addEventListener("input", function () { $("rate-value").textContent = parseFloat($("rate").value).toFixed(1); });
  $("pitch").addEventListener("input", function () { $("pitch-value").textContent = parseFloat($("pitch").value).toFixed(1); });
  $("try-voice").addEventListener("click", function () { speak("Hello! Nice to meet you. Let's practise English together."); });
  $("pack-start").addEventListener("click", function () { call("voicePackStart"); });
  $("pack-cancel").addEventListener("click", function () { call("voicePackCancel"); });
  window.addEventListener("beforeunload", function () { call("pageChange"); });

  if (!native) {
    notice("请在佩洛拉应用中打开此页面。");
    $("send").disabled = true;
    $("mic").disabled = true;
  }
  showVoiceStatus();
  showVoicePack();
  $("input").focus();
  window.__PL_emit = onEvent;  // tells the native side the page is ready
})();
