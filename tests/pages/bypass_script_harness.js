// Runs the script of a rendered bypass page against stand-ins for the DOM,
// fetch and the console, presses the button once and prints what the page
// did as JSON: the requests it sent, where it navigated, whether it closed
// its window and what it wrote to the console.
//
//   node bypass_script_harness.js page.html <status> [reject]
'use strict';
const fs = require('fs');

const [pagePath, status, mode] = process.argv.slice(2);
const page = fs.readFileSync(pagePath, 'utf8');
const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/gi)].map((m) => m[1]);

const result = { scripts: scripts.length, requests: [], navigatedTo: null, closed: false,
                 errors: [], hasHandler: false };
let handler = null;
const button = {
  addEventListener(type, fn) {
    if (type === 'click') handler = fn;
  },
};
const document = {
  getElementById(id) {
    return id === 'bypass-button' ? button : null;
  },
};
const location = {};
Object.defineProperty(location, 'href', {
  get() { return 'about:blank'; },
  set(v) { result.navigatedTo = String(v); },
});
const window = { location, close() { result.closed = true; } };
function fetch(url, options) {
  result.requests.push({ url: String(url), method: options.method, headers: options.headers,
                         body: options.body });
  if (mode === 'reject') return Promise.reject(new TypeError('Failed to fetch'));
  const s = Number(status);
  return Promise.resolve({ ok: s >= 200 && s <= 299, status: s });
}
const pageConsole = {
  error(...args) { result.errors.push(args.map(String)); },
  log() {},
};

for (const code of scripts) {
  new Function('document', 'window', 'fetch', 'console', code)(document, window, fetch,
                                                               pageConsole);
}
result.hasHandler = handler !== null;
if (handler) handler({ type: 'click' });
// Let the promise chain of the click settle before reporting.
setTimeout(() => process.stdout.write(JSON.stringify(result)), 0);
