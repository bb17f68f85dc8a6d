// Takes screenshots of the panel at the window's size and the two narrow
// widths, against the scripted backend with a running server.
//   node screenshots.js OUTDIR
// Writes panel-<W>x<H>.png (as a browser sees it, device card hidden) and
// window-<W>x<H>.png (with a bound object, as in the desktop window).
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
const SIZES = [[1080, 760], [780, 900], [480, 900]];

async function main() {
  const out = process.argv[2];
  if (!out) {
    console.error("usage: node screenshots.js OUTDIR");
    process.exit(2);
  }
  fs.mkdirSync(out, { recursive: true });
  const backend = await startBackend({ "GET /api/status": { body: STATUS } });
  const browser = await launchBrowser();
  try {
    for (const bound of [false, true]) {
      for (const [width, height] of SIZES) {
        const page = await browser.context.newPage();
        await page.setViewportSize({ width, height });
        if (bound) {
          await page.addInitScript((s) => {
            window.orvelo = {
              App: {
                GetStatus: async () => s,
                StartService: async () => {},
                StopService: async () => {},
                SetRemoteURL: async () => {},
                QRCode: async () => "",
              },
            };
          }, STATUS);
        }
        await page.goto(backend.url);
        await page.waitForFunction(() => document.getElementById("serviceState").className === "state running");
        await page.waitForTimeout(1000); // past the entrance animation
        const name = `${bound ? "window" : "panel"}-${width}x${height}.png`;
        await page.screenshot({ path: path.join(out, name) });
        await page.close();
        console.log(name);
      }
    }
  } finally {
    await browser.close();
    await backend.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
