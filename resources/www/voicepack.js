// The voice pack (offline voice and recognition models): what of it is
// missing, the download with progress, cancel, and every failure in plain words.

import { call, on, onState, state } from "./native.js";
import { $, setStatus } from "./ui.js";

let cancelled = false;    // the learner cancelled, and nothing has started since
let received = 0;         // bytes the transfer under way has brought so far
let interrupted = false;  // a transfer broke off after bytes came, and what came is kept: a start resumes it

function megabytes(bytes) {
  return `${(Number(bytes || 0) / 1048576).toFixed(1)} MB`;
}

// Which parts of the pack this machine has and which it lacks. The neural
// voice counts once the speech front has said which voice it reads with.
function parts() {
  const s = state();
  const present = [], missing = [];
  if (s.ttsReady) {
    const neural = String(s.ttsEngine || "").startsWith("离线神经语音");
    (neural ? present : missing).push("离线神经语音");
  }
  if (s.sttAvailable === true) present.push("英语语音识别模型");
  if (s.sttAvailable === false) missing.push("英语语音识别模型");
  return { present, missing };
}

function serverRefusal(status) {
  const code = `（服务器返回 ${status}）`;
  if (status === "404" || status === "410")
    return `下载服务器上找不到语音包${code}：请稍后再试；自己设置了下载地址的，请检查地址。`;
  if (status === "401" || status === "403") return `下载服务器拒绝了下载${code}：请稍后再试。`;
  if (status.startsWith("5")) return `下载服务器暂时出了问题${code}：请稍后点「重新下载」。`;
  return `下载服务器没有给出语音包${code}：请稍后再试。`;
}

// Without the application's lock on its data folder the pack stays off for
// this run: its text already says why and what to do, and no start can succeed.
function offLimits(err) {
  return String(err || "").startsWith("语音包已停用");
}

// The application's failure text as the learner needs it: what went wrong, what to do.
function failureText(err) {
  let m;
  if ((m = /^下载失败：([^]*)$/.exec(err)))
    return interrupted
      ? `下载中断了（${m[1]}）：请检查网络连接，然后点「继续下载」，会从断开的地方接着下载。`
      : `没能下载语音包（${m[1]}）：请检查网络连接，然后点「重新下载」。`;
  if ((m = /^语音包下载失败：服务器返回 (\d+)$/.exec(err))) return serverRefusal(m[1]);
  if ((m = /^语音包地址无效：([^]*)$/.exec(err)))
    return `语音包的下载地址不对（${m[1]}）：请检查偏好设置 voice_pack_url 里的地址。`;
  if (err.startsWith("磁盘空间不足")) return `${err}。`;
  if (err.startsWith("解压失败")) return "下载的语音包已损坏，无法解压：请点「重新下载」。";
  if (err.startsWith("语音包不完整")) return "下载的语音包不完整：请点「重新下载」。";
  if (err.startsWith("下载完成但临时文件丢失")) return "下载好的语音包文件不见了：请点「重新下载」。";
  if (offLimits(err)) return err;
  return `语音包没能装好（${err || "原因不明"}）：请检查磁盘空间和文件夹权限，然后点「重新下载」。`;
}

function follow(pack) {
  if (pack.state === "downloading") {
    received = Number(pack.got) || received;
    return;
  }
  // A refresh turns a failure into idle and keeps its text; anything else begins anew.
  // A resume that breaks off before any byte came keeps what the one before saved.
  if (pack.state === "error") interrupted = (received > 0 || interrupted) && /^下载失败：/.test(pack.err || "");
  else if (!(pack.state === "idle" && pack.err)) interrupted = false;
  received = 0;
  if (pack.state !== "idle") cancelled = false;
}

function render(pack) {
  pack = pack || state().voicePack || {};
  const progress = $("pack-progress");
  const start = $("pack-start");
  const cancel = $("pack-cancel");
  const busy = pack.state === "downloading" || pack.state === "installing";
  const failed = pack.state === "error" || (pack.state === "idle" && Boolean(pack.err));
  const lockless = failed && offLimits(pack.err);
  const { present, missing } = parts();
  progress.hidden = !busy;
  cancel.hidden = !busy;
  start.hidden = busy || lockless || (!failed && missing.length === 0 && pack.state === "ready");
  start.textContent = interrupted ? "继续下载" : failed ? "重新下载" : "下载语音包";

  // A part copied in by hand makes the pack count as installed: what is
  // there and what is not says more than "installed".
  const having = present.length ? `已有${present.join("和")}，` : "";
  const lacking = missing.length ? `${having}还缺少${missing.join("和")}：下载语音包即可补上。` : "";
  let text = "";
  if (failed) {
    text = failureText(pack.err || "");
  } else if (pack.state === "downloading") {
    if (pack.total > 0) {
      progress.max = pack.total;
      progress.value = Math.min(pack.got, pack.total);
      const percent = Math.floor((100 * pack.got) / pack.total);
      text = `正在下载：${megabytes(pack.got)} / ${megabytes(pack.total)}（${percent}%）`;
    } else {
      progress.removeAttribute("value");
      text = `正在下载：${megabytes(pack.got)}`;
    }
  } else if (pack.state === "installing") {
    progress.removeAttribute("value");
    text = "正在安装……";
  } else if (cancelled) {
    text = `已取消下载。${lacking}`;
  } else if (lacking) {
    text = lacking;
  } else if (pack.state === "ready") {
    text = "语音包已安装。";
  } else if (pack.state === "idle" && !state().ttsReady) {
    text = "语音包未安装。";
  } else if (pack.state === "idle") {
    // What the pack holds came with the application.
    start.hidden = true;
    text = "离线神经语音和英语语音识别模型都已可用。";
  }
  setStatus($("pack-status"), text, failed);
  keepFocus(start, cancel);
}

// The two buttons share one place: the focus goes to the one shown there.
function keepFocus(start, cancel) {
  const focused = document.activeElement;
  if (focused === start && start.hidden && !cancel.hidden) cancel.focus();
  else if (focused === cancel && cancel.hidden && !start.hidden) start.focus();
}

function report(pack) {
  follow(pack);
  render(pack);
}

// The pack's state as it stands on disk (the settings panel shows it).
export function refreshVoicePack() {
  call("voicePackRefresh");
}

export function renderVoicePack() {
  render();
}

export function setupVoicePack() {
  $("pack-start").addEventListener("click", () => {
    cancelled = false;
    call("voicePackStart");
  });
  $("pack-cancel").addEventListener("click", () => {
    cancelled = true;
    call("voicePackCancel");
  });
  // Each report comes as a patch and then as an event with the same object:
  // the patch is drawn, the event followed and drawn.
  onState((patch) => {
    if ("voicePack" in patch) render(patch.voicePack);
    else if ("sttAvailable" in patch || "ttsEngine" in patch) render();
  });
  on("voicepack", (json) => {
    let pack;
    try {
      pack = JSON.parse(json);
    } catch (error) {
      setStatus($("pack-status"), "语音包状态无法读取。", true);
      return;
    }
    report(pack);
  });
  on("tts_ready", () => render());
}
