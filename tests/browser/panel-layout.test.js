// Layout of the panel at the window's width and the two narrow widths, long
// values, the entrance animation and reduced motion.
"use strict";

const assert = require("node:assert/strict");
const { test, before, after, afterEach } = require("node:test");
const { startBackend, launchBrowser, status } = require("./support");

const LONG = "rtmp://" + "muy-largo-".repeat(30) + "example:1935/live";

let browser;
let backend;
let page;

before(async () => {
  browser = await launchBrowser();
  backend = await startBackend({
    "GET /api/status": {
      body: status({
        running: false,
        error: "exit status 1: " + "el servidor RTMP se cerr\u00f3 ".repeat(20),
        stream_key: "k".repeat(200),
        local_ip: "192.168.1.20",
        server_url: LONG,
        rtmp_play: LONG + "/key",
        version: "1.3.0",
      }),
    },
  });
});

after(async () => {
  await browser.close();
  await backend.close();
});

afterEach(async () => {
  await page.close().catch(() => {});
});

async function open(width, height, media) {
  page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  if (media) {
    await page.emulateMedia(media);
  }
  await page.goto(backend.url);
  await page.waitForFunction(() => document.getElementById("versionStatus").textContent === "1.3.0");
}

// Column count of a set of boxes: how many distinct left edges they have.
function columns(boxes) {
  return new Set(boxes.map((b) => Math.round(b.x))).size;
}

test("columns and button widths at 1080, 780 and 480 px", async () => {
  const cases = [
    { width: 1080, cards: 2, status: 4, presets: 3, equalButtons: false },
    { width: 780, cards: 1, status: 2, presets: 2, equalButtons: true },
    { width: 480, cards: 1, status: 1, presets: 2, equalButtons: true },
  ];
  for (const c of cases) {
    await open(c.width, 900);
    const m = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect().toJSON();
      const all = (sel) => [...document.querySelectorAll(sel)].map(box);
      return {
        cards: all(".grid > .card"),
        status: all(".status-item"),
        presets: all(".card-publish .preset"),
        start: box(document.getElementById("startButton")),
        stop: box(document.getElementById("stopButton")),
        qrCopy: box(document.getElementById("qrCopy")),
        scrollWidth: document.documentElement.scrollWidth,
        values: [...document.querySelectorAll(".status-value")].map((el) => ({
          cut: el.scrollWidth > el.clientWidth,
          oneLine: el.getBoundingClientRect().height < 30,
        })),
        inputs: ["serverUrl", "playUrl", "streamKey"].map((id) => {
          const input = document.getElementById(id).getBoundingClientRect();
          const card = document.getElementById(id).closest(".card").getBoundingClientRect();
          return input.right <= card.right;
        }),
      };
    });
    assert.equal(columns(m.cards), c.cards, `${c.width}: card columns`);
    assert.equal(columns(m.status), c.status, `${c.width}: status columns`);
    assert.equal(columns(m.presets), c.presets, `${c.width}: preset columns`);
    assert.ok(m.scrollWidth <= c.width, `${c.width}: long values never widen the page (${m.scrollWidth})`);
    assert.deepEqual(m.inputs, [true, true, true], `${c.width}: long inputs stay inside their card`);
    const key = m.values[1];
    const error = m.values[3];
    assert.ok(key.cut && key.oneLine && error.cut && error.oneLine, `${c.width}: long status values are cut on one line`);
    const equal = Math.abs(m.start.width - m.stop.width) < 1;
    assert.equal(equal, c.equalButtons, `${c.width}: start and stop of equal width`);
    await page.close();
  }
});

test("entrance steps keep their place with the device card hidden", async () => {
  await open(1080, 760);
  const delays = await page.evaluate(() =>
    [...document.querySelector(".shell").children].map((el) => ({
      hidden: el.hidden,
      delay: el.getAnimations().map((a) => a.effect.getTiming().delay)[0],
      duration: el.getAnimations().map((a) => a.effect.getTiming().duration)[0],
    })));
  assert.equal(delays[1].hidden, true, "the device card is hidden in a browser");
  assert.deepEqual(delays.filter((d) => !d.hidden).map((d) => d.delay), [0, 160, 240, 320, 400]);
  assert.ok(delays.filter((d) => !d.hidden).every((d) => d.duration === 400));
});

test("with reduced motion the page is visible at once and the toast does not move", async () => {
  const opacities = async () => page.evaluate(() =>
    [...document.querySelector(".shell").children].filter((el) => !el.hidden)
      .map((el) => Number(getComputedStyle(el).opacity)));

  for (const reduced of [false, true]) {
    page = await browser.context.newPage();
    await page.emulateMedia({ reducedMotion: reduced ? "reduce" : "no-preference" });
    // Read right after the first frames, well before the 400 ms entrance ends.
    await page.goto(backend.url, { waitUntil: "commit" });
    await page.waitForFunction(() => document.readyState !== "loading" && document.querySelector("footer"));
    const shown = await page.evaluate(() => new Promise((resolve) =>
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(
        [...document.querySelector(".shell").children].filter((el) => !el.hidden)
          .map((el) => Number(getComputedStyle(el).opacity)))))));
    if (reduced) {
      assert.ok(shown.every((o) => o === 1), `reduced motion: all visible at once (${shown})`);
      // The toast's movement and fade are reduced to nothing as well.
      const toast = await page.evaluate(() => {
        const cs = getComputedStyle(document.getElementById("toast"));
        return { properties: cs.transitionProperty, durations: cs.transitionDuration.split(", ").map(parseFloat) };
      });
      assert.equal(toast.properties, "opacity, transform");
      assert.ok(toast.durations.every((d) => d <= 0.00001), `toast transitions: ${toast.durations}`);
    } else {
      assert.ok(shown.at(-1) < 1, `without reduced motion the footer is still fading in (${shown})`);
      await page.waitForFunction(() => [...document.querySelector(".shell").children]
        .every((el) => el.hidden || getComputedStyle(el).opacity === "1"));
      assert.deepEqual((await opacities()).every((o) => o === 1), true);
    }
    await page.close();
  }
});

test("a disabled primary button is dimmed, a disabled plain button is not", async () => {
  await open(1080, 760);
  const looks = await page.evaluate(() => {
    const start = document.getElementById("startButton");
    const stop = document.getElementById("stopButton");
    start.disabled = true;
    stop.disabled = true;
    // Past the 160 ms transition.
    return new Promise((resolve) => setTimeout(() => {
      const a = getComputedStyle(start);
      const b = getComputedStyle(stop);
      resolve({ start: [a.opacity, a.cursor], stop: [b.opacity, b.cursor] });
    }, 500));
  });
  assert.deepEqual(looks, { start: ["0.45", "not-allowed"], stop: ["1", "pointer"] });
});
