// Sign-in with Douyin: the page builds the authorisation address, the
// application opens it in the browser and reports the outcome.

import { DOUYIN_AUTH_HOST, DOUYIN_CLIENT_KEY, DOUYIN_REDIRECT_URI } from "./config.js";
import { call, on } from "./native.js";
import { $, setStatus } from "./ui.js";

function randomState() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function authorisationUrl(clientKey, stateValue) {
  const query = new URLSearchParams({
    client_key: clientKey,
    response_type: "code",
    scope: "user_info",
    redirect_uri: DOUYIN_REDIRECT_URI,
    state: stateValue,
  });
  return `https://${DOUYIN_AUTH_HOST}/platform/oauth/connect/?${query}`;
}

function status(text, bad = false) {
  setStatus($("douyin-status"), text, bad);
}

// What each failure means, for a result that comes without words of its own;
// the codes mean nothing to the learner.
const FAILURES = {
  "-101": "授权地址或校验有误",
  "-103": "授权超时",
  "-104": "抖音授权未完成",
  "-105": "没有拿到授权码",
};

function onResult(code, errorCode, message) {
  if (code && !errorCode) status("已登录抖音。");
  else if (errorCode === "-2") status("已取消抖音登录。");
  else status(message || `抖音登录失败（${FAILURES[errorCode] || "原因不明"}）。`, true);
}

export function setupSignIn() {
  $("douyin-login").addEventListener("click", () => {
    if (!DOUYIN_CLIENT_KEY) {
      status("抖音登录尚未配置（缺少 client_key）。", true);
      return;
    }
    status("已在浏览器中打开抖音授权页：请在浏览器里完成登录。");
    call("douyinLogin", [authorisationUrl(DOUYIN_CLIENT_KEY, randomState())]);
  });
  on("douyin_result", onResult);
}
