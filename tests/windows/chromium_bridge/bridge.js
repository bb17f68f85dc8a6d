// The page side of the test WebView2 runtime: Debian's Chromium, driven through Playwright,
// playing the page of each web view that the runtime DLL (loaded by orvelo.exe under Wine)
// makes. The DLL connects here over loopback TCP and speaks JSON lines:
//
//   DLL -> bridge: {op: "open", width, height}, {op: "script", source}, {op: "filter", uri},
//                  {op: "navigate", uri}, {op: "post", json}, {op: "bounds", width, height},
//                  {op: "answer", id, ...}, {op: "close"}
//   bridge -> DLL: {ev: "request", id, uri, method}      answered {status, headers, body (base64)}
//                                                        or {status: null}: the network's failure
//                  {ev: "navigation", id, uri, user, frame}  answered {allow}
//                  {ev: "newWindow", id, uri, user}           answered {allow}
//                  {ev: "message", source, json}, {ev: "crashed"}, {ev: "browserExited"}
//
// Every request of the page goes through here: those under the DLL's filters are answered
// by the program (which the DLL asks, and whose answer it reads whole first), the rest fail
// as they would without a network. Messages: window.chrome.webview is provided before any
// other script, as WebView2 provides it.
"use strict";

const net = require("net");
const path = require("path");
const readline = require("readline");
const { chromium } = require(require.resolve("playwright-core", { paths: [path.join(__dirname, "..", "..", "browser")] }));

const CHROMIUM = process.env.ORVELO_CHROMIUM || "/usr/bin/chromium";
// Navigations that the user asked for, by the reason Chromium gives them.
const USER_REASONS = new Set(["anchorClick", "formSubmissionGet", "formSubmissionPost"]);

// window.chrome.webview over the binding that carries the page's messages out.
const WEBVIEW_SHIM = `(() => {
  const listeners = [];
  const post = window.__orveloWebViewPost;
  if (typeof post !== "function") return;
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(message) { post(JSON.stringify(message)); },
    addEventListener(type, listener) { if (type === "message") listeners.push(listener); },
    removeEventListener(type, listener) {
      const at = listeners.indexOf(listener);
      if (at >= 0) listeners.splice(at, 1);
    },
  };
  Object.defineProperty(window, "__orveloWebViewDeliver", {
    value(json) {
      const data = JSON.parse(json);
      for (const listener of listeners.slice()) listener({ data: data, source: window.chrome.webview });
    },
  });
})();`;

function headerObject(text) {
  const headers = {};
  for (const line of String(text || "").split("\r\n")) {
    const colon = line.indexOf(":");
    if (colon > 0) headers[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
  }
  return headers;
}

function underFilter(filters, uri) {
  return filters.some((f) => (f.endsWith("*") ? uri.startsWith(f.slice(0, -1)) : uri === f));
}

// One web view: its browser, its page, and the DLL's connection.
class View {
  constructor(socket, options, log) {
    this.socket = socket;
    this.options = options;
    this.log = log;
    this.filters = [];
    this.waiting = new Map();
    this.lastId = 0;
    this.reasons = new Map();  // navigation address -> whether the user asked for it
    this.closing = false;
    this.crashed = false;
    this.ops = Promise.resolve();
    this.opened = new Promise((resolve) => { this.markOpened = resolve; });
    readline.createInterface({ input: socket }).on("line", (line) => this.take(line));
    socket.on("close", () => this.close());
    socket.on("error", () => this.close());
  }

  send(message) {
    if (!this.socket.destroyed) this.socket.write(JSON.stringify(message) + "\n");
  }

  // Asks the DLL and resolves with its answer.
  ask(event) {
    const id = ++this.lastId;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.send(Object.assign({ id: id }, event));
    });
  }

  take(line) {
    let op;
    try {
      op = JSON.parse(line);
    } catch (e) {
      this.log(`bridge: not JSON from the runtime: ${line}`);
      return;
    }
    if (op.op === "answer") {
      const resolve = this.waiting.get(op.id);
      this.waiting.delete(op.id);
      if (resolve) resolve(op);
      return;
    }
    // The rest in order; a navigation is started, not waited for, as its requests need answers.
    this.ops = this.ops.then(() => this.run(op)).catch((e) => this.log(`bridge: ${op.op}: ${e.message}`));
  }

  async run(op) {
    switch (op.op) {
      case "open": return this.open(op);
      case "script": return this.context.addInitScript({ content: op.source });
      case "filter": this.filters.push(op.uri); return undefined;
      case "navigate": return this.navigate(op.uri);
      case "post":
        return this.page.evaluate((json) => {
          if (window.__orveloWebViewDeliver) window.__orveloWebViewDeliver(json);
        }, op.json).catch(() => {});
      case "bounds":
        if (op.width > 0 && op.height > 0) await this.page.setViewportSize({ width: op.width, height: op.height });
        return undefined;
      case "close": return this.close();
      default: this.log(`bridge: unknown operation ${op.op}`); return undefined;
    }
  }

  async open(op) {
    const args = ["--autoplay-policy=no-user-gesture-required"];
    if (this.options.devtoolsPort) args.push(`--remote-debugging-port=${this.options.devtoolsPort}`);
    this.browser = await chromium.launch({ executablePath: CHROMIUM, headless: this.options.headless, args: args });
    this.browser.on("disconnected", () => {
      if (!this.closing) this.send({ ev: "browserExited" });
    });
    const size = op.width > 0 && op.height > 0 ? { width: op.width, height: op.height } : { width: 960, height: 720 };
    this.context = await this.browser.newContext({ viewport: size, serviceWorkers: "block" });
    await this.context.exposeBinding("__orveloWebViewPost", ({ page, frame }, json) => {
      if (page === this.page && frame === page.mainFrame()) this.send({ ev: "message", source: frame.url(), json: json });
    });
    await this.context.addInitScript({ content: WEBVIEW_SHIM });
    await this.context.route("**/*", (route, request) => this.route(route, request).catch(() => route.abort().catch(() => {})));
    this.page = await this.newPage();
    this.markOpened();
  }

  async newPage() {
    const page = await this.context.newPage();
    await this.watchNavigations(page);
    page.on("crash", () => {
      if (page !== this.page) return;
      this.crashed = true;
      this.send({ ev: "crashed" });
    });
    return page;
  }

  // Whether each navigation was the user's, as Chromium tells it.
  async watchNavigations(page) {
    const cdp = await this.context.newCDPSession(page);
    await cdp.send("Page.enable");
    cdp.on("Page.frameRequestedNavigation", (e) => this.reasons.set(e.url, USER_REASONS.has(e.reason)));
    cdp.on("Page.windowOpen", (e) => this.reasons.set(e.url, Boolean(e.userGesture)));
  }

  async userAsked(uri) {
    for (let i = 0; i < 10 && !this.reasons.has(uri); ++i) await new Promise((r) => setTimeout(r, 10));
    const user = this.reasons.get(uri) === true;
    this.reasons.delete(uri);
    return user;
  }

  async navigate(uri) {
    // A crashed page's renderer is gone: the view goes on in a new one, as WebView2 does.
    if (this.crashed) {
      const old = this.page;
      this.page = await this.newPage();
      this.crashed = false;
      old.close().catch(() => {});
    }
    this.page.goto(uri).catch(() => {});
  }

  async route(route, request) {
    const uri = request.url();
    const frame = request.frame();
    const page = frame.page();
    if (request.isNavigationRequest()) {
      if (page !== this.page) {
        const decision = await this.ask({ ev: "newWindow", uri: uri, user: await this.userAsked(uri) });
        if (!decision.allow) {
          await route.abort("aborted");
          page.close().catch(() => {});
          return;
        }
      } else {
        const decision = await this.ask({
          ev: "navigation", uri: uri, user: await this.userAsked(uri), frame: frame !== page.mainFrame(),
        });
        if (!decision.allow) return route.abort("aborted");
      }
    }
    if (!underFilter(this.filters, uri)) return route.abort("internetdisconnected");
    const answer = await this.ask({ ev: "request", uri: uri, method: request.method() });
    if (answer.status === null || answer.status === undefined) return route.abort("failed");
    return route.fulfill({
      status: answer.status, headers: headerObject(answer.headers), body: Buffer.from(answer.body || "", "base64"),
    });
  }

  async close() {
    if (this.closing) return;
    this.closing = true;
    for (const resolve of this.waiting.values()) resolve({ status: null, allow: false });
    this.waiting.clear();
    this.socket.destroy();
    if (this.browser) await this.browser.close().catch(() => {});
  }
}

// Listens on 127.0.0.1:`port` (0: any free port). options: headless (default true),
// devtoolsPort. Resolves with {port, views, close()}: `views` are the web views made so far,
// newest last, each with its `browser` and `page` once `opened` resolves.
async function startBridge(port = 0, options = {}, log = (text) => process.stderr.write(text + "\n")) {
  const settings = { headless: options.headless !== false, devtoolsPort: options.devtoolsPort || 0 };
  const views = [];
  const server = net.createServer((socket) => views.push(new View(socket, settings, log)));
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    port: server.address().port,
    views: views,
    async close() {
      server.close();
      await Promise.all(views.map((v) => v.close()));
    },
  };
}

module.exports = { startBridge };

// As a program: node bridge.js PORT; prints "listening PORT" once it takes connections, and
// runs until it is ended. ORVELO_DEVTOOLS_PORT: that Chromium answers the DevTools
// protocol on 127.0.0.1 there; with DISPLAY set the browser shows its window.
if (require.main === module) {
  const devtoolsPort = Number(process.env.ORVELO_DEVTOOLS_PORT || 0);
  startBridge(Number(process.argv[2] || 0), { headless: !process.env.DISPLAY, devtoolsPort: devtoolsPort })
    .then((bridge) => {
      process.stdout.write(`listening ${bridge.port}\n`);
      const end = () => bridge.close().then(() => process.exit(0));
      process.on("SIGTERM", end);
      process.on("SIGINT", end);
    })
    .catch((e) => {
      process.stderr.write(`bridge: ${e.message}\n`);
      process.exit(1);
    });
}
