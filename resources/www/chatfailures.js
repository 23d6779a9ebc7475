// What the common chat-service failures mean for the learner, in a few
// Chinese words put before the service's own text (which is often English
// or names only a status).

const EXPLANATIONS = {
  HTTP_401: "密钥无效：请在设置里检查密钥，或换一个新的。",
  HTTP_402: "账户余额不足：请到 DeepSeek 开放平台充值后再试。",
  HTTP_429: "请求太频繁：请稍等片刻再试。",
  TIMEOUT: "连接超时：网络较慢或服务繁忙，请稍后再试。",
  DNS: "连不上对话服务：请检查网络连接后再试。",
  CONNECT: "连不上对话服务：请检查网络连接后再试。",
  NETWORK: "连不上对话服务：请检查网络连接后再试。",
};

// Any 5xx: the trouble is on the service's side, whatever the status says.
const SERVICE_TROUBLE = "对话服务暂时出了问题：请稍后再试。";

function explain(code) {
  if (EXPLANATIONS[code]) return EXPLANATIONS[code];
  return /^HTTP_5\d\d$/.test(code || "") ? SERVICE_TROUBLE : "";
}

// A success without a word: what answered was not the service (a hotel's or
// campus's login page answers every address with one of its own) or a reply
// the application could not read. `again` is what to do once signed in there.
export function noReplyText(what, again) {
  return `${what}：对话服务没有发来任何回复。请检查网络连接；如果这个网络要先在网页上登录（如酒店、校园网），` +
         `请先在浏览器里登录，再${again}。`;
}

// The rarer failures get no advice, but a few words in place of their code,
// which means nothing to the learner. A status stays as a number: it is what
// the learner can quote when asking for help.
const KINDS = {
  SSL: "安全连接出错",
  NETWORK: "网络出错",
  PARSE: "对话内容格式有误",
  EMPTY: "没有收到回复",
  NO_KEY: "缺少密钥",
};

function kind(code) {
  const status = /^HTTP_(\d+)$/.exec(code);
  if (status) return `服务器返回 ${status[1]}`;
  return KINDS[code] || "原因不明";
}

// `what` names the action ("对话失败", "连接失败"); the code and the
// service's text follow the explanation, or the kind of failure in words
// comes before the text.
export function chatFailureText(what, code, text) {
  const explanation = explain(code);
  if (explanation) return `${what}：${explanation}（${code}：${text}）`;
  return code ? `${what}（${kind(code)}）：${text}` : `${what}：${text}`;
}
