// Settings of this build of the front end.

// Douyin open platform sign-in. The vendor's client key (client_key) from the
// Douyin open platform goes here; while it is empty the page says that
// sign-in is not set up instead of opening the browser.
export const DOUYIN_CLIENT_KEY = "";

// The authorisation host; the application accepts sign-in addresses on this
// host only (its PELLORA_DOUYIN_AUTH_HOST setting must name the same host).
export const DOUYIN_AUTH_HOST = "open.douyin.com";

// Where Douyin sends the browser back: the application's loopback origin.
export const DOUYIN_REDIRECT_URI = "http://127.0.0.1:8443/__douyin";
