// Shared pieces of the panel's browser tests: a scripted backend on loopback
// that serves the panel files and answers /api/* as a test tells it, and a
// headless Chromium driven through playwright-core.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const FRONTEND_DIR = process.env.ORVELO_FRONTEND_DIR ||
  path.resolve(__dirname, "..", "..", "frontend");
const CHROMIUM = process.env.ORVELO_CHROMIUM || "/usr/bin/chromium";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
};

// Writes one scripted answer. `answer` is {status, statusText, body | json,
// type, delayMs}: `json` is sent as JSON text (a string too), an object or
// array body as JSON, a string body as it is. An empty
// statusText is written on the wire as an empty reason phrase, which Node's
// own response object would replace with the standard one.
function writeAnswer(res, answer) {
  const status = answer.status === undefined ? 200 : answer.status;
  let body = answer.body === undefined ? "" : answer.body;
  let type = answer.type || "text/plain; charset=utf-8";
  if ("json" in answer) {
    body = JSON.stringify(answer.json);
    type = answer.type || "application/json";
  } else if (typeof body !== "string") {
    body = JSON.stringify(body);
    type = answer.type || "application/json";
  }
  const bytes = Buffer.from(body, "utf8");
  if (answer.statusText === "") {
    const head = `HTTP/1.1 ${status} \r\nContent-Type: ${type}\r\n` +
      `Content-Length: ${bytes.length}\r\nConnection: close\r\n\r\n`;
    res.socket.end(Buffer.concat([Buffer.from(head, "latin1"), bytes]));
    return;
  }
  res.writeHead(status, answer.statusText, {
    "Content-Type": type,
    "Content-Length": bytes.length,
    "Cache-Control": "no-store",
  });
  res.end(bytes);
}

// A test backend: static panel files plus scripted /api/* routes.
//   routes["GET /api/status"] = {status, body, ...} or (request) => answer
// Every /api/* request is recorded in `requests` with its headers and body.
async function startBackend(initialRoutes = {}) {
  const routes = { ...initialRoutes };
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const url = new URL(req.url, "http://127.0.0.1");
      const body = Buffer.concat(chunks).toString("utf8");
      if (url.pathname.startsWith("/api/")) {
        const record = { method: req.method, path: url.pathname, headers: req.headers, body };
        requests.push(record);
        let answer = routes[`${req.method} ${url.pathname}`];
        if (typeof answer === "function") {
          answer = await answer(record);
        }
        if (!answer) {
          writeAnswer(res, { status: 404, body: { error: "no scripted answer" } });
          return;
        }
        if (answer.delayMs) {
          await new Promise((r) => setTimeout(r, answer.delayMs));
        }
        writeAnswer(res, answer);
        return;
      }
      let name = decodeURIComponent(url.pathname.slice(1));
      if (name === "") {
        name = "index.html";
      }
      const file = path.join(FRONTEND_DIR, name);
      if (name.includes("/") || !fs.existsSync(file)) {
        writeAnswer(res, { status: 404, body: "not found" });
        return;
      }
      const bytes = fs.readFileSync(file);
      res.writeHead(200, {
        "Content-Type": TYPES[path.extname(name)] || "application/octet-stream",
        "Content-Length": bytes.length,
      });
      res.end(bytes);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    routes,
    requests,
    apiRequests(method, p) {
      return requests.filter((r) => r.method === method && r.path === p);
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A headless Chromium with a fresh profile. Returns {context, close}.
async function launchBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "orvelo-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1080, height: 760 },
    timeout: 60000,
    ...options,
  });
  context.setDefaultTimeout(15000);
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The texts and states that the tests read back from the page in one go.
async function readPanel(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      badgeClass: $("serviceState").className,
      badgeText: $("serviceState").querySelector("strong").textContent,
      engine: $("engineStatus").textContent,
      key: $("keyStatus").textContent,
      ip: $("ipStatus").textContent,
      error: $("errorStatus").textContent,
      version: $("versionStatus").textContent,
      serverUrl: $("serverUrl").value,
      streamKey: $("streamKey").value,
      playUrl: $("playUrl").value,
      startDisabled: $("startButton").disabled,
      stopDisabled: $("stopButton").disabled,
      deviceHidden: $("deviceCard").hidden,
      deviceMode: $("deviceMode").textContent,
      deviceUrl: $("deviceUrl").value,
    };
  });
}

// Waits until the page shows a toast with the given text.
async function expectToast(page, text, timeout = 15000) {
  await page.waitForFunction((t) => {
    const toast = document.getElementById("toast");
    return toast.classList.contains("show") && toast.textContent === t;
  }, text, { timeout });
}

// A Status record with every key, as the program writes it.
function status(fields = {}) {
  return {
    running: false,
    error: "",
    stream_key: "",
    local_ip: "",
    server_url: "",
    rtmp_play: "",
    version: "",
    remote_url: "",
    ...fields,
  };
}

module.exports = {
  FRONTEND_DIR,
  startBackend,
  launchBrowser,
  readPanel,
  expectToast,
  status,
};
