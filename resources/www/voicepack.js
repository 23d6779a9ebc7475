// The voice pack (offline voice and recognition models): download with
// progress, cancel, and every error in words.

import { call, on, onState, state } from "./native.js";
import { $, setStatus } from "./ui.js";

let cancelled = false;  // the learner cancelled, and nothing has started since

function megabytes(bytes) {
  return `${(Number(bytes || 0) / 1048576).toFixed(1)} MB`;
}

function render(pack) {
  pack = pack || state().voicePack || {};
  const progress = $("pack-progress");
  const start = $("pack-start");
  const cancel = $("pack-cancel");
  const busy = pack.state === "downloading" || pack.state === "installing";
  progress.hidden = !busy;
  cancel.hidden = !busy;
  start.hidden = busy || pack.state === "ready";
  start.textContent = pack.state === "error" ? "重新下载" : "下载语音包";
  if (pack.state !== "idle") cancelled = false;

  let text = "";
  switch (pack.state) {
    case "downloading":
      if (pack.total > 0) {
        progress.max = pack.total;
        progress.value = Math.min(pack.got, pack.total);
        const percent = Math.floor((100 * pack.got) / pack.total);
        text = `正在下载：${megabytes(pack.got)} / ${megabytes(pack.total)}（${percent}%）`;
      } else {
        progress.removeAttribute("value");
        text = `正在下载：${megabytes(pack.got)}`;
      }
      break;
    case "installing":
      progress.removeAttribute("value");
      text = "正在安装……";
      break;
    case "ready":
      text = "语音包已安装。";
      break;
    case "error":
      text = pack.err || "语音包下载失败。";
      break;
    case "idle":
      text = cancelled ? "已取消下载。" : "语音包未安装。";
      break;
    default:
      text = "";
  }
  setStatus($("pack-status"), text, pack.state === "error");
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
  // Each report comes as a patch and then as an event with the same object.
  onState((patch) => {
    if ("voicePack" in patch) render(patch.voicePack);
  });
  on("voicepack", (json) => {
    try {
      render(JSON.parse(json));
    } catch (error) {
      setStatus($("pack-status"), "语音包状态无法读取。", true);
    }
  });
}
