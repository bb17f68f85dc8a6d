// Layout of the panel at the window's width and the two narrow widths, long
// values, the entrance animation and reduced motion.
"use strict";

const assert = require("node:assert/strict");
const { test, before, after, afterEach } = require("node:test");
const { startBackend, launchBrowser, status } = require("./support");

const LONG = "rtmp://" + "muy-largo-".repeat(30) + "example:1935/live";
const LONG_ERROR = "exit status 1: " + "el servidor RTMP se cerr\u00f3 ".repeat(20);
// A square image standing in for a QR code.
const SQUARE = "data:image/svg+xml," + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="330" height="330"><rect width="330" height="330"/></svg>');
// The window's minimum and default sizes, and narrow and short browser windows.
const SIZES = [[720, 560], [1080, 760], [780, 900], [480, 900], [1080, 560], [480, 560]];

let browser;
let backend;
let page;

before(async () => {
  browser = await launchBrowser();
  backend = await startBackend({
    "GET /api/status": {
      body: status({
        running: false,
        error: LONG_ERROR,
        stream_key: "k".repeat(200),
        local_ip: "192.168.1.20",
        server_url: LONG,
        rtmp_play: LONG + "/key",
        version: "1.3.0",
      }),
    },
    "POST /api/qr": { json: SQUARE },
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
  assert.deepEqual(delays.filter((d) => !d.hidden).map((d) => d.delay), [0, 160, 240, 320, 400, 480]);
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

test("disabled buttons look disabled and do not light up under the pointer", async () => {
  await open(1080, 760);
  // Past the entrance, so that nothing moves under the pointer.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState === "finished"));
  const look = (id) => page.evaluate((i) => {
    const cs = getComputedStyle(document.getElementById(i));
    return { opacity: cs.opacity, cursor: cs.cursor, background: cs.backgroundColor, border: cs.borderColor };
  }, id);
  const hovered = async (id) => {
    await page.mouse.move(0, 0);
    await page.waitForTimeout(400); // past the 160 ms transition
    const before = await look(id);
    await page.hover(`#${id}`, { force: true });
    await page.waitForTimeout(400);
    return { before, after: await look(id) };
  };
  const running = backend.routes["GET /api/status"];
  try {
    // Stopped: "Detener" is the disabled one; then running: "Iniciar servidor".
    for (const [id, other, state] of [["stopButton", "startButton", running],
      ["startButton", "stopButton", { body: { ...running.body, running: true } }]]) {
      backend.routes["GET /api/status"] = state;
      await page.waitForFunction((i) => document.getElementById(i).disabled, id, { timeout: 5000 });
      const disabled = await hovered(id);
      assert.equal(disabled.before.opacity, "0.45", `${id}: dimmed`);
      assert.equal(disabled.before.cursor, "not-allowed", `${id}: cursor`);
      assert.deepEqual(disabled.after, disabled.before, `${id}: unchanged under the pointer`);
      const enabled = await hovered(other);
      assert.equal(enabled.before.opacity, "1", `${other}: enabled, not dimmed`);
      assert.notDeepEqual(enabled.after, enabled.before, `${other}: an enabled button reacts to the pointer`);
    }
  } finally {
    backend.routes["GET /api/status"] = running;
  }
});

test("cut status values show their whole text as a tooltip and can be selected", async () => {
  await open(720, 560);
  const values = await page.evaluate(() => [...document.querySelectorAll(".status-value")]
    .map((el) => ({ text: el.textContent, title: el.title, cut: el.scrollWidth > el.clientWidth })));
  assert.ok(values.some((v) => v.cut), "some values are cut at this width");
  for (const v of values) {
    assert.equal(v.title, v.text, `tooltip of "${v.text.slice(0, 20)}"`);
  }
  await page.click("#errorStatus", { clickCount: 3 });
  assert.equal((await page.evaluate(() => String(window.getSelection()))).trim(), LONG_ERROR.trim());
});

test("a long toast wraps inside the window", async () => {
  for (const [width, height] of [[720, 560], [480, 900]]) {
    await open(width, height);
    const text = "direcci\u00f3n no v\u00e1lida: http://" + "x".repeat(300) + ".local:8080";
    await page.evaluate((t) => showToast(t), text);
    await page.waitForFunction(() => getComputedStyle(document.getElementById("toast")).opacity === "1");
    const box = await page.evaluate(() => {
      const el = document.getElementById("toast");
      return { ...el.getBoundingClientRect().toJSON(), scroll: el.scrollWidth, client: el.clientWidth };
    });
    assert.ok(box.left >= 0 && box.right <= width, `${width}: toast within the window (${box.left}-${box.right})`);
    assert.ok(box.scroll <= box.client, `${width}: no text runs out of the toast`);
    await page.close();
  }
});

test("the QR dialog fits, buttons included, at every allowed size", async () => {
  for (const [width, height] of SIZES) {
    await open(width, height);
    await page.click('[data-qr="serverUrl"]');
    await page.waitForFunction(() => document.getElementById("qrDialog").open &&
      document.getElementById("qrImage").complete);
    const m = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
      const dialog = document.getElementById("qrDialog");
      return {
        dialog: box("qrDialog"), image: box("qrImage"), copy: box("qrCopy"), close: box("qrClose"),
        scroll: dialog.scrollHeight, client: dialog.clientHeight,
      };
    });
    const inside = (b, o) => b.left >= o.left - 0.5 && b.right <= o.right + 0.5 &&
      b.top >= o.top - 0.5 && b.bottom <= o.bottom + 0.5;
    const view = { left: 0, top: 0, right: width, bottom: height };
    const at = `${width}x${height}`;
    assert.ok(inside(m.dialog, view), `${at}: dialog inside the window ${JSON.stringify(m.dialog)}`);
    assert.ok(m.scroll <= m.client + 1, `${at}: nothing to scroll (${m.scroll} > ${m.client})`);
    assert.ok(inside(m.copy, m.dialog) && inside(m.close, m.dialog), `${at}: both buttons shown whole`);
    assert.ok(m.image.width >= 150 && Math.abs(m.image.width - m.image.height) < 1,
      `${at}: the code stays square and large enough to scan (${m.image.width})`);
    await page.close();
  }
});

test("the preview card fits the window at its minimum and default sizes", async () => {
  for (const [width, height] of [[720, 560], [1080, 760]]) {
    await open(width, height);
    const m = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
      return { card: box("previewCard"), frame: box("previewFrame"), video: box("previewVideo"), hide: box("previewToggle") };
    });
    const at = `${width}x${height}`;
    assert.ok(m.card.left >= 0 && m.card.right <= width, `${at}: card within the window's width`);
    assert.ok(m.frame.left >= m.card.left && m.frame.right <= m.card.right, `${at}: picture within the card`);
    assert.ok(m.frame.height > 0 && m.frame.height <= height * 0.6 + 1, `${at}: picture of ${m.frame.height} px fits the height`);
    assert.ok(m.hide.right <= m.card.right, `${at}: the hide button within the card`);
    assert.deepEqual([m.video.width, m.video.height], [m.frame.width - 2, m.frame.height - 2], `${at}: the video fills the frame`);
    await page.close();
  }
});
