// orvelo.exe under Wine with its real panel in a real Chromium: the test WebView2 runtime
// (the stand-in DLL with ORVELO_CHROMIUM_BRIDGE) hands the page to Debian's Chromium through
// the bridge in this process, reading every answer of the program whole before Chromium
// sees it, as WebView2 does. Run under a private X server (xvfb-run), for orvelo.exe's window:
//   node --test chromium_window.test.js    with ORVELO_WINDOWS_BIN set
"use strict";

const assert = require("node:assert/strict");
const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { after, before, test } = require("node:test");

const { startBridge } = require("./chromium_bridge/bridge.js");

const BIN = process.env.ORVELO_WINDOWS_BIN;
const WINE = "/usr/lib/wine/wine64";
const KEY = "clave_de-prueba0123456789";
const TEXT_RUNNING = "Servidor activo";

function windowsPath(p) {
  return "Z:" + path.resolve(p).replace(/\//g, "\\");
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const port = server.address().port;
      server.close(() => resolve(port));
    });
  });
}

async function waitFor(what, check, seconds) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`waited ${seconds} s for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const run = {};

// Starts orvelo.exe on the Chromium-backed runtime with fresh settings: the test's RTMP
// port, and the device address `remote` ("": the PC's own media server).
function launch(remote) {
  fs.rmSync(run.data, { recursive: true, force: true });
  fs.mkdirSync(run.data, { recursive: true });
  fs.writeFileSync(path.join(run.data, "config.json"),
    JSON.stringify({ rtmp_port: run.rtmpPort, stream_key: KEY, remote_url: remote }, null, 2) + "\n");
  run.stderr = "";
  run.program = spawn(WINE, [path.join(BIN, "orvelo.exe")], {
    env: {
      ...run.env,
      WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: windowsPath(path.join(BIN, "webview2-standin")),
      ORVELO_CHROMIUM_BRIDGE: String(run.bridge.port),
      ORVELO_STANDIN_REPORT: windowsPath(run.report),
    },
    cwd: run.tmp,
    stdio: ["ignore", "ignore", "pipe"],
  });
  run.program.stderr.on("data", (d) => { run.stderr += d; });
  run.exited = new Promise((resolve) => run.program.on("exit", (code) => resolve(code)));
}

// Closes orvelo.exe's window with WM_CLOSE, as its close button does (the keyboard's focus is
// the browser's once a link has been opened outside), and gives the exit status, or "still
// running" after `seconds`.
async function closeWindow(seconds) {
  const closed = spawnSync(WINE, ["taskkill", "/im", "orvelo.exe"], { env: run.env, encoding: "utf8" });
  assert.equal(closed.status, 0, closed.stderr);
  return Promise.race([run.exited, new Promise((r) => setTimeout(() => r("still running"), seconds * 1000))]);
}

before(async () => {
  assert.ok(BIN && fs.existsSync(path.join(BIN, "orvelo.exe")), "no orvelo.exe: set ORVELO_WINDOWS_BIN to a Windows build");
  assert.ok(fs.existsSync(path.join(BIN, "webview2-standin", "EBWebView", "x64", "EmbeddedBrowserWebView.dll")),
    "no test runtime: build the Windows test programs");
  assert.ok(process.env.DISPLAY, "run under a private X server (xvfb-run)");
  run.tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvelo-chromium-"));
  run.prefix = process.env.ORVELO_WINE_PREFIX || path.join(run.tmp, "prefix");
  run.env = { ...process.env, WINEPREFIX: run.prefix, WINEDEBUG: "-all", WINEDLLOVERRIDES: "mscoree=;mshtml=;winemenubuilder.exe=d" };
  const made = spawnSync(path.join(__dirname, "wine_prefix.sh"), ["make", run.prefix], { env: run.env, stdio: "inherit" });
  assert.equal(made.status, 0, "could not make the Wine prefix");
  // Wine's windows unmanaged, as on the other window tests' private X server: keys reach
  // the window that xdotool focuses.
  spawnSync(WINE, ["reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/t", "REG_SZ", "/d", "N", "/f"],
    { env: run.env, stdio: "ignore" });
  // Links that the program opens "in the user's browser" are written to a file instead.
  run.opened = path.join(run.tmp, "opened.txt");
  const command = `C:\\windows\\system32\\cmd.exe /c "echo %1>>${windowsPath(run.opened)}"`;
  for (const scheme of ["http", "https"]) {
    spawnSync(WINE, ["reg", "add", `HKLM\\Software\\Classes\\${scheme}\\shell\\open\\command`, "/ve", "/d", command, "/f"],
      { env: run.env, stdio: "ignore" });
  }
  const users = fs.readdirSync(path.join(run.prefix, "drive_c", "users")).filter((u) => u !== "Public");
  assert.equal(users.length, 1, `one user folder in the prefix: ${users}`);
  run.data = path.join(run.prefix, "drive_c", "users", users[0], "AppData", "Local", "Orvelo");
  run.rtmpPort = await freePort();
  run.bridge = await startBridge(0, { headless: true });
  run.report = path.join(run.tmp, "report.jsonl");
  launch("");
});

after(async () => {
  if (run.program && run.program.exitCode === null) run.program.kill("SIGKILL");
  if (run.bridge) await run.bridge.close();
  if (run.prefix) spawnSync(path.join(__dirname, "wine_prefix.sh"), ["end", run.prefix], { stdio: "inherit" });
  if (run.tmp) fs.rmSync(run.tmp, { recursive: true, force: true });
});

function reportLines() {
  if (!fs.existsSync(run.report)) return [];
  return fs.readFileSync(run.report, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

// The newest web view's page, once it shows the panel with the server running.
async function panelRunning(views) {
  const view = await waitFor(`web view ${views}`, () => run.bridge.views[views - 1], 90);
  await view.opened;
  await waitFor("the panel's page", () => view.page.url().startsWith("https://orvelo.localhost/"), 60);
  await view.page.waitForFunction((text) => {
    const state = document.getElementById("serviceState");
    return state && state.textContent.includes(text);
  }, TEXT_RUNNING, { timeout: 60000 });
  return view;
}

function assertNoFault() {
  const faults = reportLines().filter((l) => l.event === "fault");
  assert.deepEqual(faults, [], "the runtime found a fault");
}

test("the panel loads in Chromium, its bound calls answer and the badge reaches the running state", async () => {
  const view = await panelRunning(1);
  assert.equal(await view.page.evaluate(() => typeof window.orvelo.App.GetStatus), "function");
  assert.equal(await view.page.inputValue("#streamKey"), KEY);
  const files = reportLines().filter((l) => l.event === "file");
  assert.ok(files.some((l) => l.uri === "https://orvelo.localhost/app.js" && l.status === 200), "app.js served");
  assert.ok(reportLines().some((l) => l.event === "call"), "the page's bound calls reached the program");
  assertNoFault();
});

test("links the user follows open outside, in place and as a new window, and the panel stays", async () => {
  const view = await panelRunning(1);
  await view.page.evaluate(() => {
    for (const [id, href, target] of [["here", "https://example.com/ayuda", ""], ["window", "https://example.com/ventana", "_blank"]]) {
      const link = document.createElement("a");
      link.id = id;
      link.href = href;
      link.target = target;
      link.textContent = id;
      document.body.prepend(link);
    }
  });
  await view.page.click("#here");
  await view.page.click("#window");
  const opened = () => (fs.existsSync(run.opened) ? fs.readFileSync(run.opened, "utf8") : "");
  await waitFor("both links opened outside", () => opened().includes("ayuda") && opened().includes("ventana"), 30);
  assert.ok(view.page.url().startsWith("https://orvelo.localhost/"), "the panel stays");
  assert.equal(view.browser.contexts()[0].pages().length, 1, "no second window");
  const lines = reportLines();
  assert.ok(lines.some((l) => l.event === "navigation" && l.uri === "https://example.com/ayuda" && l.userInitiated && l.cancelled));
  assert.ok(lines.some((l) => l.event === "newWindow" && l.uri === "https://example.com/ventana" && l.userInitiated && l.handled));
});

test("with a publisher live, the preview plays at the stream's size within a second of live", async () => {
  const view = await panelRunning(1);
  const ffmpeg = spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-re",
    "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-f", "flv", `rtmp://127.0.0.1:${run.rtmpPort}/live/${KEY}`], { stdio: "ignore" });
  try {
    await view.page.waitForFunction(() => {
      const video = document.getElementById("previewVideo");
      return video && video.videoWidth > 0 && video.currentTime > 2;
    }, null, { timeout: 60000 });
    const sample = () => view.page.evaluate(() => {
      const video = document.getElementById("previewVideo");
      const ranges = video.buffered;
      return {
        width: video.videoWidth,
        height: video.videoHeight,
        time: video.currentTime,
        lag: ranges.length ? ranges.end(ranges.length - 1) - video.currentTime : Infinity,
        state: document.getElementById("previewFrame").dataset.state,
      };
    });
    const first = await sample();
    await new Promise((r) => setTimeout(r, 3000));
    const later = await sample();
    assert.equal(later.width, 640);
    assert.equal(later.height, 360);
    assert.equal(later.state, "playing");
    assert.ok(later.time > first.time + 2, `the picture moves: ${first.time} -> ${later.time}`);
    assert.ok(later.lag < 1, `within a second of the newest picture: ${later.lag} s behind`);
  } finally {
    ffmpeg.kill("SIGKILL");
  }
  assertNoFault();
});

test("a crashed page is loaded again", async () => {
  const view = await panelRunning(1);
  const crashed = view.page;
  const cdp = await view.context.newCDPSession(crashed);
  cdp.send("Page.crash").catch(() => {});
  await waitFor("a new page", () => view.page !== crashed, 30);
  await panelRunning(1);
  assert.equal(reportLines().filter((l) => l.event === "crash").length, 1);
});

test("an ended browser process is survived: the web view is made again", async () => {
  const view = await panelRunning(1);
  await view.browser.close();
  await panelRunning(2);
  assert.equal(reportLines().filter((l) => l.event === "browserExited").length, 1);
  assert.equal(run.program.exitCode, null, "orvelo.exe still runs");
  assertNoFault();
});

test("closing the window ends the program", async () => {
  const view = await panelRunning(run.bridge.views.length);
  const answered = await Promise.race([view.page.evaluate(() => window.orvelo.App.GetStatus().then(() => "answered")),
    new Promise((r) => setTimeout(() => r("no answer"), 10000))]);
  assert.equal(answered, "answered", "the window's thread answers");
  const code = await closeWindow(20);
  assert.equal(code, 0, `orvelo.exe: ${code}; stderr:\n${run.stderr}`);
});

// A device that accepts connections and never answers: the preview's opening waits for it,
// and closing the window must not.
test("closing the window while the preview opens against a silent device ends the program within seconds", async () => {
  const asked = [];
  const held = [];
  const silent = net.createServer((socket) => {
    held.push(socket);
    socket.on("data", (d) => asked.push(String(d).split("\r\n")[0]));
    socket.on("error", () => {});
  });
  await new Promise((r) => silent.listen(0, "127.0.0.1", r));
  try {
    assert.notEqual(run.program.exitCode, null, "the program of the tests before has ended");
    launch(`http://127.0.0.1:${silent.address().port}`);
    await waitFor("the preview asked of the device", () => asked.some((l) => l.startsWith("GET /api/preview")), 90);
    const started = Date.now();
    const code = await closeWindow(15);
    assert.equal(code, 0, `orvelo.exe: ${code}; stderr:\n${run.stderr}`);
    assert.ok(Date.now() - started < 8000, `ended after ${Date.now() - started} ms`);
  } finally {
    for (const socket of held) socket.destroy();
    silent.close();
  }
});
