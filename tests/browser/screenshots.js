// Takes screenshots of the panel at the window's size, its minimum size and
// the two narrow widths, against the scripted backend with a running server.
//   node screenshots.js OUTDIR
// Writes panel-<W>x<H>.png (as a browser sees it, device card hidden) and
// window-<W>x<H>.png (with a bound object, as in the desktop window), and at
// the minimum size window-qr-720x560.png (QR dialog open) and
// window-error-720x560.png (a stopped server with a long error, also shown in
// a toast), and window-live-1080x760.png (a drone live with two viewers).
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { startBackend, launchBrowser, status } = require("./support");

const STATUS = status({
  running: true,
  stream_key: "Qm9yZGVyQ29sbGllLUR1c3Rp",
  local_ip: "192.168.1.20",
  server_url: "rtmp://192.168.1.20:1935/live",
  rtmp_play: "rtmp://192.168.1.20:1935/live/Qm9yZGVyQ29sbGllLUR1c3Rp",
  version: "1.3.0",
});
const LIVE = {
  ...STATUS,
  stream: {
    live: true, since: "2026-12-15T10:00:00Z",
    video: { codec: "H.264", width: 1920, height: 1080, fps: 30 },
    audio: { codec: "AAC", sample_rate: 48000, channels: 2 },
    bitrate_kbps: 6120, readers: 2, reconnects: 0,
  },
};
const SIZES = [[1080, 760], [720, 560], [780, 900], [480, 900]];
const LONG_ERROR = "no se puede conectar con el equipo http://orangepi-del-salon.local:8080: " +
  "la b\u00fasqueda del nombre orangepi-del-salon.local no termin\u00f3 a tiempo";
// A square pattern standing in for a QR code image.
const PATTERN = "data:image/svg+xml," + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges">' +
  Array.from({ length: 441 }, (_, i) => ((i * 7919) % 13 < 6 ?
    `<rect x="${i % 21}" y="${Math.floor(i / 21)}" width="1" height="1"/>` : "")).join("") + "</svg>");

async function main() {
  const out = process.argv[2];
  if (!out) {
    console.error("usage: node screenshots.js OUTDIR");
    process.exit(2);
  }
  fs.mkdirSync(out, { recursive: true });
  const backend = await startBackend({ "GET /api/status": { body: STATUS } });
  const browser = await launchBrowser();
  const shoot = async (name, width, height, bound, state, after) => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width, height });
    if (bound) {
      await page.addInitScript(([s, qr]) => {
        window.orvelo = {
          App: {
            GetStatus: async () => s,
            StartService: async () => {},
            StopService: async () => {},
            SetRemoteURL: async () => {},
            QRCode: async () => qr,
          },
        };
      }, [state, PATTERN]);
    }
    await page.goto(backend.url);
    await page.waitForFunction(() => document.getElementById("serviceState").className !== "state state-loading");
    await page.waitForTimeout(1000); // past the entrance animation
    if (after) {
      await after(page);
    }
    await page.screenshot({ path: path.join(out, name) });
    await page.close();
    console.log(name);
  };
  try {
    for (const bound of [false, true]) {
      for (const [width, height] of SIZES) {
        await shoot(`${bound ? "window" : "panel"}-${width}x${height}.png`, width, height, bound, STATUS);
      }
    }
    await shoot("window-qr-720x560.png", 720, 560, true, STATUS, async (page) => {
      await page.click('[data-qr="playUrl"]');
      await page.waitForFunction(() => document.getElementById("qrDialog").open);
      await page.waitForTimeout(300);
    });
    await shoot("window-error-720x560.png", 720, 560, true,
      { ...STATUS, running: false, error: LONG_ERROR }, async (page) => {
        await page.hover("#errorStatus");
        await page.evaluate((t) => showToast(t), LONG_ERROR);
        await page.waitForTimeout(300);
      });
    await shoot("window-live-1080x760.png", 1080, 760, true, LIVE, async (page) => {
      await page.evaluate(() => document.querySelector(".card-status").scrollIntoView());
    });
  } finally {
    await browser.close();
    await backend.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
