// orvelo.exe under Wine with its real panel in a real Chromium, for the tests and the
// benchmarks: a Wine prefix of its own, fresh settings, the bridge (in this process) that
// plays the page in Debian's Chromium, and the program started on the test runtime (the
// stand-in DLL with ORVELO_CHROMIUM_BRIDGE), which reads every answer of the program whole
// before Chromium sees it, as WebView2 does. It needs an X server for orvelo.exe's window.
"use strict";

const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const { startBridge } = require("./bridge.js");

const WINE = "/usr/lib/wine/wine64";
const WINDOWS_TESTS = path.join(__dirname, "..");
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

class ChromiumDesktop {
  // `bin`: the folder of the Windows programs; `prefix`: the Wine prefix to make (a
  // temporary one when empty).
  static async start(bin, prefix) {
    const fail = (message) => { throw new Error(message); };
    if (!bin || !fs.existsSync(path.join(bin, "orvelo.exe"))) fail("no orvelo.exe: set ORVELO_WINDOWS_BIN to a Windows build");
    if (!fs.existsSync(path.join(bin, "webview2-standin", "EBWebView", "x64", "EmbeddedBrowserWebView.dll"))) {
      fail("no test runtime: build the Windows test programs");
    }
    if (!process.env.DISPLAY) fail("run under a private X server (xvfb-run)");
    const desk = new ChromiumDesktop();
    desk.bin = path.resolve(bin);
    desk.tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvelo-chromium-"));
    desk.prefix = prefix || path.join(desk.tmp, "prefix");
    desk.env = { ...process.env, WINEPREFIX: desk.prefix, WINEDEBUG: "-all", WINEDLLOVERRIDES: "mscoree=;mshtml=;winemenubuilder.exe=d" };
    const made = spawnSync(path.join(WINDOWS_TESTS, "wine_prefix.sh"), ["make", desk.prefix], { env: desk.env, stdio: "inherit" });
    if (made.status !== 0) fail("could not make the Wine prefix");
    // Wine's windows unmanaged, as on the other window tests' private X server.
    desk.reg("HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/t", "REG_SZ", "/d", "N");
    // Links that the program opens "in the user's browser" are written to a file instead.
    desk.opened = path.join(desk.tmp, "opened.txt");
    const command = `C:\\windows\\system32\\cmd.exe /c "echo %1>>${windowsPath(desk.opened)}"`;
    for (const scheme of ["http", "https"]) desk.reg(`HKLM\\Software\\Classes\\${scheme}\\shell\\open\\command`, "/ve", "/d", command);
    const users = fs.readdirSync(path.join(desk.prefix, "drive_c", "users")).filter((u) => u !== "Public");
    if (users.length !== 1) fail(`one user folder in the prefix: ${users}`);
    desk.data = path.join(desk.prefix, "drive_c", "users", users[0], "AppData", "Local", "Orvelo");
    desk.rtmpPort = await freePort();
    desk.bridge = await startBridge(0, { headless: true });
    desk.report = path.join(desk.tmp, "report.jsonl");
    return desk;
  }

  reg(key, ...args) {
    spawnSync(WINE, ["reg", "add", key, ...args, "/f"], { env: this.env, stdio: "ignore" });
  }

  // Starts orvelo.exe with fresh settings: this desktop's RTMP port and key, and the device
  // address `remote` ("": the PC's own media server).
  launch(remote = "") {
    fs.rmSync(this.data, { recursive: true, force: true });
    fs.mkdirSync(this.data, { recursive: true });
    fs.writeFileSync(path.join(this.data, "config.json"),
      JSON.stringify({ rtmp_port: this.rtmpPort, stream_key: KEY, remote_url: remote }, null, 2) + "\n");
    this.stderr = "";
    this.program = spawn(WINE, [path.join(this.bin, "orvelo.exe")], {
      env: {
        ...this.env,
        WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: windowsPath(path.join(this.bin, "webview2-standin")),
        ORVELO_CHROMIUM_BRIDGE: String(this.bridge.port),
        ORVELO_STANDIN_REPORT: windowsPath(this.report),
      },
      cwd: this.tmp,
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.program.stderr.on("data", (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.program.on("exit", (code) => resolve(code)));
  }

  // The address that a drone publishes to.
  publishURL() {
    return `rtmp://127.0.0.1:${this.rtmpPort}/live/${KEY}`;
  }

  // The newest web view's page (the `views`-th made), once it shows the panel with the
  // server running.
  async panelRunning(views) {
    const view = await waitFor(`web view ${views}`, () => this.bridge.views[views - 1], 90);
    await view.opened;
    await waitFor("the panel's page", () => view.page.url().startsWith("https://orvelo.localhost/"), 60);
    await view.page.waitForFunction((text) => {
      const state = document.getElementById("serviceState");
      return state && state.textContent.includes(text);
    }, TEXT_RUNNING, { timeout: 60000 });
    return view;
  }

  // What the test runtime saw, line by line.
  reportLines() {
    if (!fs.existsSync(this.report)) return [];
    return fs.readFileSync(this.report, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  }

  // Closes orvelo.exe's window with WM_CLOSE, as its close button does (the keyboard's focus
  // is the browser's once a link has been opened outside); gives the exit status, or "still
  // running" after `seconds`.
  async closeWindow(seconds) {
    const closed = spawnSync(WINE, ["taskkill", "/im", "orvelo.exe"], { env: this.env, encoding: "utf8" });
    if (closed.status !== 0) throw new Error(`taskkill: ${closed.stderr}`);
    return Promise.race([this.exited, new Promise((r) => setTimeout(() => r("still running"), seconds * 1000))]);
  }

  async end() {
    if (this.program && this.program.exitCode === null) this.program.kill("SIGKILL");
    await this.bridge.close();
    spawnSync(path.join(WINDOWS_TESTS, "wine_prefix.sh"), ["end", this.prefix], { stdio: "inherit" });
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

module.exports = { ChromiumDesktop, KEY, waitFor };
