// The panel in a browser, served by the real orvelo-server on loopback and
// talking to its device API.
//
// With ORVELO_SERVER_EXE set, the server is that Windows program under Wine (wine64 from
// ORVELO_WINE, default /usr/lib/wine/wine64, in the prefix that WINEPREFIX names). It is
// stopped with Ctrl+C, which Wine hands the program as the console's CTRL_C_EVENT when
// the process gets SIGINT; Wine runs the program's media server as a Unix process that
// is not the program's child, so it is found by its command line.
"use strict";

const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { test, before, after, afterEach } = require("node:test");
const { launchBrowser, readPanel, expectToast } = require("./support");

const BIN_DIR = process.env.ORVELO_BIN_DIR;
const WINDOWS_EXE = process.env.ORVELO_SERVER_EXE || "";
const WINE = process.env.ORVELO_WINE || "/usr/lib/wine/wine64";
const KEY = "PanelTestKey_0123456789-x";

let browser;
let server;
let page;
// What Chromium refused under the server's Content-Security-Policy, for the open page.
let policyViolations = [];

// A port that nothing uses, for the server's RTMP listener, drawn below the system's range
// of outgoing ports: the server checks it on every address, where the outgoing
// connections of tests running beside this one could otherwise hold it.
async function freePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").split(/\s+/)[0]);
  } catch (e) {
    // not Linux: the usual start of the range
  }
  for (;;) {
    const port = Math.max(1024, low - 12000) + Math.floor(Math.random() * Math.min(12000, low - 1024));
    const free = await new Promise((resolve) => {
      const probe = net.createServer();
      probe.once("error", () => resolve(false));
      probe.listen(port, "::", () => probe.close(() => resolve(true)));
    });
    if (free) {
      return port;
    }
  }
}

// The Windows form of a Unix path: under Wine, drive Z: is the Unix root.
function windowsPath(unixPath) {
  return `Z:${unixPath.replaceAll("/", "\\")}`;
}

// The Wine processes that run the media server of the data folder.
function windowsMediaServers(dataDir) {
  const marker = `${windowsPath(dataDir)}\\runtime\\mediamtx.exe`;
  return fs.readdirSync("/proc").filter((pid) => {
    if (!/^\d+$/.test(pid)) {
      return false;
    }
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const state = stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
      return state !== "Z" && fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(marker);
    } catch (e) {
      return false;  // ended meanwhile
    }
  });
}

// Starts orvelo-server on a free loopback port with a fresh data folder.
async function startServer() {
  assert.ok(BIN_DIR, "ORVELO_BIN_DIR must name the folder of the built programs");
  const binary = WINDOWS_EXE || path.join(BIN_DIR, "orvelo-server");
  assert.ok(fs.existsSync(binary), `${binary} is not built`);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "orvelo-server-"));
  const rtmpPort = await freePort();
  fs.writeFileSync(path.join(dataDir, "config.json"),
    JSON.stringify({ rtmp_port: rtmpPort, stream_key: KEY }), { mode: 0o600 });
  const child = WINDOWS_EXE
    ? spawn(WINE, [WINDOWS_EXE, "--listen", "127.0.0.1:0", "--data-dir", windowsPath(dataDir)],
      { stdio: ["ignore", "pipe", "pipe"] })
    : spawn(binary, ["--listen", "127.0.0.1:0", "--data-dir", dataDir], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`orvelo-server did not start: ${output}`)), 30000);
    const onData = (chunk) => {
      output += chunk;
      const m = /escuchando en (127\.0\.0\.1:\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(`http://${m[1]}/`);
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`orvelo-server exited with ${code}: ${output}`));
    });
  });
  return {
    url,
    rtmpPort,
    async status() {
      const res = await fetch(new URL("api/status", url));
      return res.json();
    },
    // Stops the server as a user would (SIGTERM; Ctrl+C for the Windows program), which
    // stops its media server; then nothing of it is left running.
    async stop() {
      let code = child.exitCode;
      if (code === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill(WINDOWS_EXE ? "SIGINT" : "SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 15000);
        code = await exited;
        clearTimeout(timer);
      }
      const leftOver = WINDOWS_EXE ? windowsMediaServers(dataDir) : [];
      for (const pid of leftOver) {
        process.kill(Number(pid), "SIGKILL");
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
      assert.equal(code, 0, `orvelo-server exited with ${code}: ${output}`);
      assert.deepEqual(leftOver, [], "no media server outlives the program");
    },
  };
}

// Whether something accepts TCP connections on the RTMP port.
function rtmpAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.setTimeout(2000);
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
    socket.once("timeout", () => { socket.destroy(); resolve(false); });
  });
}

async function waitFor(check, what, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) {
      return;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
});

after(async () => {
  if (browser) {
    await browser.close();
  }
  if (server) {
    await server.stop();
  }
});

afterEach(async () => {
  await page.close().catch(() => {});
  assert.deepEqual(policyViolations, [], "the panel loads nothing that its policy refuses");
});

async function openPanel() {
  page = await browser.context.newPage();
  policyViolations = [];
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) {
      policyViolations.push(message.text());
    }
  });
  await page.goto(server.url);
}

test("shows the device's status with the device card hidden", async () => {
  await openPanel();
  await page.waitForFunction(() =>
    document.getElementById("serviceState").textContent.includes("Servidor activo"), null, { timeout: 30000 });
  const expected = await server.status();
  const shown = await readPanel(page);
  assert.equal(shown.badgeClass, "state running");
  assert.equal(shown.serverUrl, expected.server_url);
  assert.equal(shown.streamKey, KEY);
  assert.equal(shown.playUrl, expected.rtmp_play);
  assert.match(shown.serverUrl, new RegExp(`^rtmp://.+:${server.rtmpPort}/live$`));
  assert.equal(shown.playUrl, `${shown.serverUrl}/${KEY}`);
  assert.equal(shown.version, expected.version);
  assert.equal(shown.engine, "Activo");
  assert.equal(shown.deviceHidden, true);
  assert.equal(await page.isVisible("#deviceCard"), false);
});

test("stop and start toast, switch the buttons and the RTMP port", async () => {
  await openPanel();
  await page.waitForFunction(() => document.getElementById("serviceState").className === "state running",
    null, { timeout: 30000 });
  await waitFor(() => rtmpAccepts(server.rtmpPort), "the RTMP port to accept");

  await page.click("#stopButton");
  await expectToast(page, "Servidor detenido", 30000);
  let shown = await readPanel(page);
  assert.deepEqual([shown.startDisabled, shown.stopDisabled, shown.engine], [false, true, "Detenido"]);
  assert.equal(shown.badgeText, "Comprobando servidor\u2026");
  await waitFor(async () => !(await rtmpAccepts(server.rtmpPort)), "the RTMP port to close");

  await page.click("#startButton");
  await expectToast(page, "Servidor iniciado", 30000);
  shown = await readPanel(page);
  assert.deepEqual([shown.startDisabled, shown.stopDisabled, shown.engine], [true, false, "Activo"]);
  assert.equal(shown.badgeText, "Servidor activo");
  await waitFor(() => rtmpAccepts(server.rtmpPort), "the RTMP port to accept again");
});

test("QR codes decode to the field's text and copy reaches the clipboard", async () => {
  await openPanel();
  await page.waitForFunction(() => document.getElementById("playUrl").value !== "", null, { timeout: 30000 });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvelo-qr-"));
  try {
    for (const id of ["serverUrl", "playUrl"]) {
      const text = await page.inputValue(`#${id}`);
      await page.click(`[data-qr="${id}"]`);
      await page.waitForFunction(() => document.getElementById("qrDialog").open);
      const src = await page.getAttribute("#qrImage", "src");
      assert.match(src, /^data:image\/png;base64,/);
      const file = path.join(tmp, `${id}.png`);
      fs.writeFileSync(file, Buffer.from(src.slice(src.indexOf(",") + 1), "base64"));
      const decoded = execFileSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8", timeout: 30000 });
      assert.equal(decoded.replace(/\n$/, ""), text, `${id}: the code holds the field's text`);
      assert.equal(await page.inputValue("#qrText"), text);

      await page.click("#qrCopy");
      await expectToast(page, "Copiado");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
      await page.click("#qrClose");
      await page.waitForFunction(() => !document.getElementById("qrDialog").open);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }

  await page.evaluate(() => navigator.clipboard.writeText(""));
  await page.click('[data-copy="streamKey"]');
  await expectToast(page, "Copiado");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), KEY);
});

test("a real publisher shows in the signal tiles and the pill within a poll, and its end too", async () => {
  await openPanel();
  await page.waitForFunction(() => document.getElementById("signalStatus").textContent === "Sin se\u00f1al",
    null, { timeout: 30000 });
  const publisher = spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-re",
    "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", "1M", "-c:a", "aac", "-t", "60",
    "-f", "flv", `rtmp://127.0.0.1:${server.rtmpPort}/live/${KEY}`], { stdio: "ignore" });
  try {
    // The relay knows the stream's form at once; the panel shows it at its next poll.
    await waitFor(async () => (await server.status()).stream?.video?.height === 720, "the device to see the stream");
    const seen = Date.now();
    await page.waitForFunction(() => document.getElementById("formatPill").textContent === "H.264 \u00b7 720p25",
      null, { timeout: 4000 });
    assert.ok(Date.now() - seen < 4000, "within one poll of 2 s (and its answer)");
    const signal = await page.textContent("#signalStatus");
    assert.match(signal, /^En directo \u00b7 1280\u00d7720 \u00b7 25 fps( \u00b7 \d+(,\d)? Mbit\/s)?$/);
    assert.equal(await page.textContent("#viewersStatus"), "0");
  } finally {
    publisher.kill("SIGKILL");
  }
  await page.waitForFunction(() => document.getElementById("signalStatus").textContent === "Sin se\u00f1al",
    null, { timeout: 4000 });
  assert.equal(await page.textContent("#formatPill"), "H.264 \u00b7 1080p60");
});

// An ffmpeg publisher of 640x360 H.264 and AAC to the server's stream.
function publish() {
  return spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-re",
    "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-b:v", "1M",
    "-c:a", "aac", "-t", "120", "-f", "flv", `rtmp://127.0.0.1:${server.rtmpPort}/live/${KEY}`], { stdio: "ignore" });
}

// The preview's state, note and video as the page has them.
function previewOf() {
  return page.evaluate(() => {
    const video = document.getElementById("previewVideo");
    const ranges = video.buffered;
    return {
      state: document.getElementById("previewFrame").dataset.state,
      note: document.getElementById("previewNote").textContent,
      noteShown: getComputedStyle(document.getElementById("previewNote")).display !== "none",
      time: video.currentTime,
      width: video.videoWidth,
      height: video.videoHeight,
      behind: ranges.length ? ranges.end(ranges.length - 1) - video.currentTime : null,
    };
  });
}

// Waits until the preview is playing and its time moves on.
async function previewPlays(timeout) {
  await page.waitForFunction(() => document.getElementById("previewFrame").dataset.state === "playing",
    null, { timeout });
  const first = (await previewOf()).time;
  await page.waitForFunction((t) => document.getElementById("previewVideo").currentTime > t + 0.2, first,
    { timeout: 5000 });
}

test("the preview plays the drone's picture, freezes when it stops and plays again when it is back", async () => {
  let publisher = publish();
  try {
    await waitFor(async () => (await server.status()).stream?.live === true, "the device to see the stream");
    const opened = Date.now();
    await openPanel();
    await previewPlays(5000);
    assert.ok(Date.now() - opened < 5000, `playing ${Date.now() - opened} ms after the page opened`);
    let shown = await previewOf();
    assert.deepEqual([shown.width, shown.height], [640, 360]);
    assert.equal(shown.noteShown, false, "no note over a playing picture");
    await page.waitForTimeout(3000);
    shown = await previewOf();
    assert.ok(shown.behind !== null && shown.behind < 1.5, `near live: ${shown.behind} s behind the newest picture`);

    publisher.kill("SIGKILL");
    await page.waitForFunction(() => document.getElementById("previewFrame").dataset.state === "frozen",
      null, { timeout: 10000 });
    shown = await previewOf();
    assert.equal(shown.note, "Imagen congelada \u00b7 sin se\u00f1al");
    assert.equal(shown.noteShown, true);
    assert.deepEqual([shown.width, shown.height], [640, 360], "the last picture stays");

    const announced = () => page.evaluate(() => document.getElementById("previewAnnounce").textContent);
    assert.equal(await announced(), "Imagen congelada \u00b7 sin se\u00f1al", "screen readers are told");
    await page.evaluate(() => { document.getElementById("previewAnnounce").textContent = ""; });

    publisher = publish();
    await previewPlays(15000);
    publisher.kill("SIGKILL");
    await page.waitForFunction(() => document.getElementById("previewFrame").dataset.state === "frozen",
      null, { timeout: 10000 });
    assert.equal(await announced(), "", "told once, not at every freeze");
    publisher = publish();
    await previewPlays(15000);

    // A page out of view lets go of the stream, and takes it again when back in view.
    const previewRequests = [];
    const aborted = new Promise((resolve) => page.on("requestfailed", (request) => {
      if (new URL(request.url()).pathname === "/api/preview") {
        resolve();
      }
    }));
    page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/api/preview") {
        previewRequests.push(request.url());
      }
    });
    const setVisibility = (state) => page.evaluate((s) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
      document.dispatchEvent(new Event("visibilitychange"));
    }, state);
    await setVisibility("hidden");
    await Promise.race([aborted, new Promise((resolve, reject) =>
      setTimeout(() => reject(new Error("the stream stays open out of view")), 5000))]);
    await page.waitForTimeout(3000);
    assert.deepEqual(previewRequests, [], "nothing is fetched while the page is out of view");
    await setVisibility("visible");
    await previewPlays(10000);
  } finally {
    publisher.kill("SIGKILL");
  }
});

test("the preview card hides and shows, remembered across reloads, and fetches nothing while hidden", async () => {
  await openPanel();
  const previewRequests = [];
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === "/api/preview") {
      previewRequests.push(request.url());
    }
  });
  await page.waitForFunction(() => document.getElementById("previewNote").textContent === "Sin se\u00f1al");
  // The card's frame, and its one toggle's state and text.
  const visible = () => page.evaluate(() => {
    const frame = document.getElementById("previewFrame");
    const toggle = document.getElementById("previewToggle");
    return [!frame.hidden && frame.getClientRects().length > 0, toggle.getAttribute("aria-expanded"), toggle.textContent];
  });

  await page.click("#previewToggle");
  assert.deepEqual(await visible(), [false, "false", "Mostrar"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "previewToggle", "the focus stays on the toggle");
  await page.reload();
  await page.waitForFunction(() => document.getElementById("versionStatus").textContent !== "\u2014");
  assert.deepEqual(await visible(), [false, "false", "Mostrar"], "still hidden after a reload");
  previewRequests.length = 0;
  await page.waitForTimeout(3000);
  assert.deepEqual(previewRequests, [], "no preview is fetched while the card is hidden");

  await page.focus("#previewToggle");
  await page.keyboard.press("Enter");
  assert.deepEqual(await visible(), [true, "true", "Ocultar"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "previewToggle", "the focus stays on the toggle");
  await page.waitForFunction(() => document.getElementById("previewNote").textContent === "Sin se\u00f1al");
  await page.reload();
  assert.deepEqual(await visible(), [true, "true", "Ocultar"], "shown again after a reload");
});
