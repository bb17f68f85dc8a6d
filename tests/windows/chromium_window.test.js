// orvelo.exe under Wine with its real panel in a real Chromium: the test WebView2 runtime
// (the stand-in DLL with ORVELO_CHROMIUM_BRIDGE) hands the page to Debian's Chromium through
// the bridge in this process, reading every answer of the program whole before Chromium
// sees it, as WebView2 does. Run under a private X server (xvfb-run), for orvelo.exe's window:
//   node --test chromium_window.test.js    with ORVELO_WINDOWS_BIN set
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const { after, before, test } = require("node:test");

const { ChromiumDesktop, KEY, waitFor } = require("./chromium_bridge/desktop.js");

let desk;

before(async () => {
  desk = await ChromiumDesktop.start(process.env.ORVELO_WINDOWS_BIN, process.env.ORVELO_WINE_PREFIX);
  desk.launch();
});

after(async () => {
  if (desk) await desk.end();
});

function assertNoFault() {
  const faults = desk.reportLines().filter((l) => l.event === "fault");
  assert.deepEqual(faults, [], "the runtime found a fault");
}

test("the panel loads in Chromium, its bound calls answer and the badge reaches the running state", async () => {
  const view = await desk.panelRunning(1);
  assert.equal(await view.page.evaluate(() => typeof window.orvelo.App.GetStatus), "function");
  assert.equal(await view.page.inputValue("#streamKey"), KEY);
  const files = desk.reportLines().filter((l) => l.event === "file");
  assert.ok(files.some((l) => l.uri === "https://orvelo.localhost/app.js" && l.status === 200), "app.js served");
  assert.ok(desk.reportLines().some((l) => l.event === "call"), "the page's bound calls reached the program");
  assertNoFault();
});

test("links the user follows open outside, in place and as a new window, and the panel stays", async () => {
  const view = await desk.panelRunning(1);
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
  const opened = () => (fs.existsSync(desk.opened) ? fs.readFileSync(desk.opened, "utf8") : "");
  await waitFor("both links opened outside", () => opened().includes("ayuda") && opened().includes("ventana"), 30);
  assert.ok(view.page.url().startsWith("https://orvelo.localhost/"), "the panel stays");
  assert.equal(view.browser.contexts()[0].pages().length, 1, "no second window");
  const lines = desk.reportLines();
  assert.ok(lines.some((l) => l.event === "navigation" && l.uri === "https://example.com/ayuda" && l.userInitiated && l.cancelled));
  assert.ok(lines.some((l) => l.event === "newWindow" && l.uri === "https://example.com/ventana" && l.userInitiated && l.handled));
});

test("with a publisher live, the preview plays at the stream's size within a second of live", async () => {
  const view = await desk.panelRunning(1);
  const ffmpeg = spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-re",
    "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-f", "flv", desk.publishURL()], { stdio: "ignore" });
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
  const view = await desk.panelRunning(1);
  const crashed = view.page;
  const cdp = await view.context.newCDPSession(crashed);
  cdp.send("Page.crash").catch(() => {});
  await waitFor("a new page", () => view.page !== crashed, 30);
  await desk.panelRunning(1);
  assert.equal(desk.reportLines().filter((l) => l.event === "crash").length, 1);
});

test("an ended browser process is survived: the web view is made again", async () => {
  const view = await desk.panelRunning(1);
  await view.browser.close();
  await desk.panelRunning(2);
  assert.equal(desk.reportLines().filter((l) => l.event === "browserExited").length, 1);
  assert.equal(desk.program.exitCode, null, "orvelo.exe still runs");
  assertNoFault();
});

test("closing the window ends the program", async () => {
  const view = await desk.panelRunning(desk.bridge.views.length);
  const answered = await Promise.race([view.page.evaluate(() => window.orvelo.App.GetStatus().then(() => "answered")),
    new Promise((r) => setTimeout(() => r("no answer"), 10000))]);
  assert.equal(answered, "answered", "the window's thread answers");
  const code = await desk.closeWindow(20);
  assert.equal(code, 0, `orvelo.exe: ${code}; stderr:\n${desk.stderr}`);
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
    assert.notEqual(desk.program.exitCode, null, "the program of the tests before has ended");
    desk.launch(`http://127.0.0.1:${silent.address().port}`);
    await waitFor("the preview asked of the device", () => asked.some((l) => l.startsWith("GET /api/preview")), 90);
    const started = Date.now();
    const code = await desk.closeWindow(15);
    assert.equal(code, 0, `orvelo.exe: ${code}; stderr:\n${desk.stderr}`);
    assert.ok(Date.now() - started < 8000, `ended after ${Date.now() - started} ms`);
  } finally {
    for (const socket of held) socket.destroy();
    silent.close();
  }
});
