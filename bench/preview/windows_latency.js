// How far behind live the panel's preview plays in the Windows program's window: orvelo.exe
// under Wine with its real panel in Chromium (the test WebView2 runtime, which reads every
// answer of the program whole before the page sees it, as WebView2 does). A real ffmpeg
// publisher (-re, 1280x720 at 25 fps, a key frame every second) sends to the program's
// own media server; the live edge is where an RTMP reader of the same stream (ffprobe,
// packet by packet) finds it, and the preview's delay behind live is the wall time less
// that edge less the picture's stream time (the video's time less its buffer's
// timestampOffset), sampled every second, with the page's own lag beside it.
//
//   ORVELO_WINDOWS_BIN=build-windows/bin xvfb-run -a node bench/preview/windows_latency.js [SECONDS]
"use strict";

const { spawn } = require("node:child_process");
const path = require("node:path");
const readline = require("node:readline");

const { ChromiumDesktop, waitFor } = require(path.join(__dirname, "..", "..", "tests", "windows", "chromium_bridge", "desktop.js"));

function quantiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1], n: sorted.length };
}

async function main() {
  const seconds = Number(process.argv[2] || 60);
  const desk = await ChromiumDesktop.start(process.env.ORVELO_WINDOWS_BIN, "");
  const children = [];
  try {
    desk.launch();
    const view = await desk.panelRunning(1);
    children.push(spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-re",
      "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
      "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p",
      "-c:a", "aac", "-f", "flv", desk.publishURL()], { stdio: "ignore" }));
    await view.page.waitForFunction(() => {
      const video = document.getElementById("previewVideo");
      return video.videoWidth > 0 && video.currentTime > 2;
    }, null, { timeout: 60000 });
    let edge = null;
    const probe = spawn("stdbuf", ["-oL", "ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
      "packet=pts_time", "-of", "csv=p=0", "-i", desk.publishURL()], { stdio: ["ignore", "pipe", "ignore"] });
    children.push(probe);
    readline.createInterface({ input: probe.stdout }).on("line", (line) => {
      const pts = parseFloat(line.replace(/,$/, ""));
      if (Number.isNaN(pts)) return;
      const offset = Date.now() / 1000 - pts;
      if (edge === null || offset < edge) edge = offset;
    });
    await waitFor("the RTMP reader's first packets", () => edge !== null, 30);
    await new Promise((r) => setTimeout(r, 2000));
    const behind = [];
    const lag = [];
    for (let i = 0; i < seconds; ++i) {
      await new Promise((r) => setTimeout(r, 1000));
      const s = await view.page.evaluate(() => {
        const video = document.getElementById("previewVideo");
        const ranges = video.buffered;
        return {
          streamTime: video.currentTime - preview.buffer.timestampOffset,
          lag: ranges.length ? ranges.end(ranges.length - 1) - video.currentTime : null,
        };
      });
      behind.push(Date.now() / 1000 - edge - s.streamTime);
      if (s.lag !== null) lag.push(s.lag);
    }
    const row = (name, values) => {
      const q = quantiles(values);
      return `| ${name} | ${q.median.toFixed(2)} | ${q.p95.toFixed(2)} | ${q.max.toFixed(2)} | ${q.n} |`;
    };
    console.log("| Windows window (orvelo.exe under Wine, Chromium-backed runtime) | median s | p95 s | max s | samples |");
    console.log("|---|---|---|---|---|");
    console.log(row(`preview behind live over ${seconds} s`, behind));
    console.log(row("the page's own lag (newest buffered - current)", lag));
  } finally {
    for (const child of children) child.kill("SIGKILL");
    await desk.end();
  }
}

main().catch((e) => {
  console.error(`windows_latency: ${e.message}`);
  process.exit(1);
});
