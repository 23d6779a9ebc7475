#include "channel/PageShim.h"

#include "support/LocalOrigin.h"
#include "channel/Js.h"

namespace pellora {

namespace {

// Defines window.__PL_MAC (isMac, state, call), window.__PL_macSet (merges a
// JSON patch into the state) and the accessor window.__PL_emit, whose every
// assignment tells the native side that the page is ready. Nothing here may
// throw into the page's own scripts. Only the application's own origin gets
// any of it: the web view's URL patterns cannot name a port.
//
// Every frame inside the page, of any origin, can post to the handler, and
// the native side cannot tell which one did. So each message carries the
// launch's secret, which only this closure of the main frame holds: a frame
// of another origin cannot read another frame's script objects.
constexpr std::string_view openingPiece = R"JS((function () {
  if (window.__PL_MAC || location.origin !== )JS";

constexpr std::string_view secretPiece = R"JS() return;
  var secret = )JS";

constexpr std::string_view firstPiece = R"JS(;
  var handler = (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pl) || null;
  function post(op, args) {
    try { handler.postMessage({ op: op, args: args, secret: secret }); } catch (e) {}
  }
  window.__PL_MAC = {
    isMac: true,
    state: )JS";

constexpr std::string_view secondPiece = R"JS(,
    call: function (op, args) { post(op, args || []); }
  };
  try { document.documentElement.classList.add("is-mac"); } catch (e) {}
  window.__PL_macSet = function (json) {
    try {
      var patch = JSON.parse(json);
      for (var key in patch) {
        if (!Object.prototype.hasOwnProperty.call(patch, key)) continue;
        var value = patch[key];
        if (value === null || value === undefined) continue;
        window.__PL_MAC.state[key] = value;
      }
    } catch (e) {}
  };
  var emit = null;
  try {
    Object.defineProperty(window, "__PL_emit", {
      configurable: true,
      enumerable: true,
      get: function () { return emit; },
      set: function (fn) {
        emit = fn;
        if (handler) post("pageReady", []);
      }
    });
  } catch (e) {}
})();)JS";

}  // namespace

std::string pageShimScript(std::string_view initialStateJSON, std::string_view secret)
{
    std::string script(openingPiece);
    script.append(Js::q(local_origin::origin)).append(secretPiece).append(Js::q(secret));
    script.append(firstPiece).append(initialStateJSON).append(secondPiece);
    return script;
}

}  // namespace pellora
