// SPDX-License-Identifier: MIT
#include "host/page_scripts.h"

namespace tolmo::host {

// Scripts that run inside the page: the first defines the frozen window.__TOLMO_IPC__, which the
// second looks up at each click. invoke() sends JSON text and unpacks the answer, throwing
// whenever an "error" key is present; for binary arguments it sends only a flag. deliver() ignores
// slices addressed to another page name. It looks callbacks up anew for each payload, so a
// once-only callback that has removed itself is skipped for the rest of the slice, and one that
// throws does not stop the others.
const char* const kIpcRuntimeScript = R"js((() => {
  const handler = window.webkit.messageHandlers.tolmo;
  const callbacks = new Map();
  let nextCallback = 1;
  // This load's own name: the host addresses events to it, so a delivery
  // meant for an earlier load of the page never reaches this one's callbacks.
  const page = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(36)).join('');
  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }
  function invoke(cmd, args = {}) {
    const message = isBytes(args)
      ? { cmd, bytes: true, page }
      : { cmd, payload: args === undefined ? {} : args, page };
    return handler.postMessage(JSON.stringify(message)).then((reply) => {
      const answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    });
  }
  function transformCallback(fn, once = false) {
    const id = nextCallback++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      return fn && fn(data);
    });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  // One slice of events as JSON text, decoded at once.
  function deliver(target, slice) {
    if (target !== page) return;
    for (const [event, listeners, payloads] of JSON.parse(slice)) {
      for (const payload of payloads) {
        for (const [handler, id] of listeners) {
          const callback = callbacks.get(handler);
          if (!callback) continue;
          try {
            callback({ event, id, payload });
          } catch (error) {
            console.error(error);
          }
        }
      }
    }
  }
  Object.defineProperty(window, '__TOLMO_IPC__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, deliver }),
  });
})();)js";

// Two click listeners share the work. The one on the body handles "_blank" links and cancels the
// event; the one on the window runs later in bubbling and skips cancelled events, so one click
// does not open an address twice. A ctrl-click on an https link without a target passes the first
// and is opened by the second through "opener|open_url". composedPath() also finds links inside
// open shadow roots, which event.target hides. The body listener waits for the DOM because
// document.body may not exist yet.
const char* const kLinkScript = R"js((() => {
  const invoke = (cmd, args) => window.__TOLMO_IPC__.invoke(cmd, args).catch(console.error);
  const bodyPrefixes = ['http://', 'https://', 'mailto:', 'tel:'];
  const windowSchemes = ['http:', 'https:', 'mailto:', 'tel:'];
  function onReady(fn) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn);
    else fn();
  }
  onReady(() => {
    document.body.addEventListener('click', (event) => {
      let element = event.target;
      while (element != null) {
        if (element.matches && element.matches('a')) {
          const href = element.href;
          if (href !== '' && bodyPrefixes.some((p) => href.startsWith(p)) && element.target === '_blank') {
            invoke('plugin:shell|open', { path: href });
            event.preventDefault();
          }
          return;
        }
        element = element.parentElement;
      }
    });
  });
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((el) => el instanceof Element && el.tagName === 'A');
    if (!anchor || !anchor.href) return;
    if (!(anchor.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    const url = new URL(anchor.href);
    if (!windowSchemes.includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.toString() });
  });
})();)js";

}  // namespace tolmo::host
