// The panel in a browser against a scripted backend on loopback: the cases a
// real orvelo-server cannot be made to produce on demand.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { describe, test, before, after, afterEach } = require("node:test");
const {
  FRONTEND_DIR, startBackend, launchBrowser, readPanel, expectToast, status,
} = require("./support");

const LOGO_URL = "data:image/png;base64," +
  fs.readFileSync(path.join(FRONTEND_DIR, "Orvelo Logo.png")).toString("base64");

const RUNNING = status({
  running: true,
  stream_key: "k3yK3yk3yK3yk3yK3yk3yK3y",
  local_ip: "192.168.1.20",
  server_url: "rtmp://192.168.1.20:1935/live",
  rtmp_play: "rtmp://192.168.1.20:1935/live/k3yK3yk3yK3yk3yK3yk3yK3y",
  version: "1.3.0",
});

let browser;
let backend;
let pages = [];

before(async () => {
  browser = await launchBrowser();
  backend = await startBackend();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: backend.url });
});

after(async () => {
  await browser.close();
  await backend.close();
});

afterEach(async () => {
  for (const page of pages) {
    await page.close().catch(() => {});
  }
  pages = [];
  backend.requests.length = 0;
  for (const key of Object.keys(backend.routes)) {
    delete backend.routes[key];
  }
});

// Opens the panel and waits for its first status answer to be shown.
async function openPanel(statusAnswer, setup) {
  backend.routes["GET /api/status"] = statusAnswer;
  const page = await browser.context.newPage();
  pages.push(page);
  if (setup) {
    await setup(page);
  }
  await page.goto(backend.url);
  await page.waitForFunction(() =>
    document.getElementById("serviceState").className !== "state state-loading");
  return page;
}

// Answers the status from a variable that a test changes.
function liveStatus(initial) {
  const state = { current: initial };
  state.route = () => ({ body: state.current });
  return state;
}

async function refreshAndWait(page, predicate, arg) {
  await page.click("#refreshButton");
  await page.waitForFunction(predicate, arg);
}

describe("status display", () => {
  test("badge, fields and buttons follow each kind of status", async () => {
    const cases = [
      {
        name: "stopped without error is the waiting state",
        status: status({ stream_key: "abc", version: "" }),
        expect: {
          badgeClass: "state loading", badgeText: "Comprobando servidor\u2026", engine: "Detenido",
          key: "abc", ip: "No detectada", error: "\u2014", version: "\u2014",
          startDisabled: false, stopDisabled: true,
        },
      },
      {
        name: "running with an error still shows the server as active",
        status: { ...RUNNING, error: "exit status 1" },
        expect: {
          badgeClass: "state running", badgeText: "Servidor activo", engine: "Activo",
          key: RUNNING.stream_key, ip: "192.168.1.20", error: "exit status 1", version: "1.3.0",
          serverUrl: RUNNING.server_url, streamKey: RUNNING.stream_key, playUrl: RUNNING.rtmp_play,
          startDisabled: true, stopDisabled: false,
        },
      },
      {
        name: "stopped with an error is the failed state",
        status: status({ error: "el puerto 1935 est\u00e1 ocupado", local_ip: "10.0.0.7", version: "1.3.1" }),
        expect: {
          badgeClass: "state error", badgeText: "Motor RTMP no disponible", engine: "Detenido",
          key: "\u2014", ip: "10.0.0.7", error: "el puerto 1935 est\u00e1 ocupado", version: "1.3.1",
          serverUrl: "", streamKey: "", playUrl: "", startDisabled: false, stopDisabled: true,
        },
      },
      {
        name: "absent keys count as false and empty",
        status: { version: "9.9.9" },
        expect: {
          badgeClass: "state loading", engine: "Detenido", key: "\u2014", ip: "No detectada",
          error: "\u2014", version: "9.9.9", serverUrl: "", startDisabled: false, stopDisabled: true,
        },
      },
    ];
    const live = liveStatus(cases[0].status);
    const page = await openPanel(live.route);
    for (const c of cases) {
      live.current = c.status;
      await refreshAndWait(page, (v) => document.getElementById("versionStatus").textContent === v,
        c.expect.version);
      const shown = await readPanel(page);
      for (const [key, value] of Object.entries(c.expect)) {
        assert.equal(shown[key], value, `${c.name}: ${key}`);
      }
      assert.equal(shown.deviceHidden, true, `${c.name}: the device card stays hidden in a browser`);
    }
    const statusCalls = backend.apiRequests("GET", "/api/status");
    for (const r of statusCalls) {
      assert.equal(r.headers["content-type"], undefined, "a GET sends no content type");
      assert.equal(r.body, "");
    }
  });

  test("a failed status call shows why and keeps everything else", async () => {
    const failures = [
      { name: "error answer with a JSON message", answer: { status: 500, body: { error: "equipo sin respuesta" } },
        expected: "equipo sin respuesta" },
      { name: "error answer without JSON uses the status text", answer: { status: 502, statusText: "Bad Gateway", body: "<html>" },
        expected: "Bad Gateway" },
      { name: "error JSON with an empty message uses the status text", answer: { status: 503, statusText: "Ocupado", body: { error: "" } },
        expected: "Ocupado" },
      { name: "error answer with neither body nor status text", answer: { status: 500, statusText: "" },
        expected: "Ha ocurrido un error" },
      { name: "success answer that is not JSON", answer: { status: 200, body: "OK" },
        expected: "Ha ocurrido un error" },
      { name: "success answer that is JSON null", answer: { status: 200, body: "null", type: "application/json" },
        expected: "Ha ocurrido un error" },
    ];
    let answer = { body: RUNNING };
    const page = await openPanel(() => answer);
    await page.waitForFunction(() => document.getElementById("serviceState").className === "state running");
    const before = await readPanel(page);
    for (const f of failures) {
      answer = f.answer;
      await refreshAndWait(page, (t) => document.getElementById("errorStatus").textContent === t &&
        document.getElementById("serviceState").className === "state error", f.expected);
      const shown = await readPanel(page);
      assert.equal(shown.badgeText, "Sin conexi\u00f3n con la aplicaci\u00f3n", f.name);
      assert.deepEqual({ ...shown, badgeClass: before.badgeClass, badgeText: before.badgeText, error: before.error },
        before, `${f.name}: every other value is kept`);
      // Back to a good answer before the next case, so each case starts from a full panel.
      answer = { body: RUNNING };
      await refreshAndWait(page, () => document.getElementById("serviceState").className === "state running");
    }
  });

  test("an unreachable backend shows the browser's own failure text", async () => {
    const page = await openPanel({ body: RUNNING });
    await page.waitForFunction(() => document.getElementById("serviceState").className === "state running");
    await page.route("**/api/status", (route) => route.abort("connectionrefused"));
    await refreshAndWait(page, () => document.getElementById("serviceState").className === "state error");
    const shown = await readPanel(page);
    assert.equal(shown.badgeText, "Sin conexi\u00f3n con la aplicaci\u00f3n");
    assert.notEqual(shown.error, "\u2014");
    assert.notEqual(shown.error, "");
    assert.equal(shown.serverUrl, RUNNING.server_url);
  });

  test("polls every 2 s without waiting for an unanswered status", async () => {
    const page = await openPanel({ body: RUNNING });
    // From now on no status call is answered until the test lets them go.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    backend.routes["GET /api/status"] = async () => {
      await held;
      return { body: RUNNING };
    };
    const start = backend.apiRequests("GET", "/api/status").length;
    const pending = () => backend.apiRequests("GET", "/api/status").length - start;
    const deadline = Date.now() + 30000;
    while (pending() < 3 && Date.now() < deadline) {
      await page.waitForTimeout(100);
    }
    release();
    assert.ok(pending() >= 3, `polls kept starting while unanswered (saw ${pending()})`);
  });
});

describe("badge", () => {
  test("the live region is written only when the status changes", async () => {
    const live = liveStatus(RUNNING);
    const page = await openPanel(live.route);
    await page.evaluate(() => {
      window.badgeWrites = 0;
      new MutationObserver((records) => { window.badgeWrites += records.length; })
        .observe(document.getElementById("serviceState"),
          { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const polls = () => backend.apiRequests("GET", "/api/status").length;
    const waitPolls = async (n) => {
      const until = polls() + n;
      await page.waitForFunction(() => true); // let the observer start
      while (polls() < until) {
        await page.waitForTimeout(100);
      }
      await page.waitForTimeout(300); // the last answer shown
    };
    await waitPolls(2);
    assert.equal(await page.evaluate(() => window.badgeWrites), 0, "unchanged status, untouched badge");

    live.current = { ...RUNNING, running: false, error: "el puerto RTMP 1935 ya est\u00e1 en uso" };
    await page.waitForFunction(() => document.getElementById("serviceState").className === "state error");
    const afterChange = await page.evaluate(() => window.badgeWrites);
    assert.ok(afterChange > 0);
    await waitPolls(2);
    assert.equal(await page.evaluate(() => window.badgeWrites), afterChange, "written once for the change");
  });
});

describe("start and stop", () => {
  test("success toasts after the refresh, failures toast first", async () => {
    const live = liveStatus(status({ version: "1.3.0" }));
    const page = await openPanel(live.route);
    backend.routes["POST /api/start"] = () => {
      live.current = RUNNING;
      return { status: 200, body: { ok: true } };
    };
    backend.routes["POST /api/stop"] = () => {
      live.current = status({ version: "1.3.0" });
      return { status: 200, body: "done, not JSON" };
    };

    await page.click("#startButton");
    await expectToast(page, "Servidor iniciado");
    let shown = await readPanel(page);
    assert.equal(shown.startDisabled, true);
    assert.equal(shown.stopDisabled, false);
    assert.equal(shown.badgeText, "Servidor activo");
    const [startCall] = backend.apiRequests("POST", "/api/start");
    assert.equal(startCall.body, "", "start sends no body");
    assert.equal(startCall.headers["content-type"], undefined, "start sends no content type");
    const afterStart = backend.requests.slice(backend.requests.indexOf(startCall) + 1);
    assert.ok(afterStart.some((r) => r.path === "/api/status"), "a refresh follows the start");

    await page.click("#stopButton");
    await expectToast(page, "Servidor detenido");
    shown = await readPanel(page);
    assert.equal(shown.startDisabled, false);
    assert.equal(shown.stopDisabled, true);

    const failures = [
      { answer: { status: 500, body: { error: "no se pudo iniciar el motor" } }, toast: "no se pudo iniciar el motor" },
      { answer: { status: 502, statusText: "Bad Gateway" }, toast: "Bad Gateway" },
      { answer: { status: 500, statusText: "" }, toast: "Ha ocurrido un error" },
    ];
    for (const f of failures) {
      backend.routes["POST /api/start"] = f.answer;
      const before = backend.requests.length;
      await page.click("#startButton");
      await expectToast(page, f.toast);
      // A refresh follows the failure.
      const deadline = Date.now() + 10000;
      while (!backend.requests.slice(before).some((r) => r.path === "/api/status") && Date.now() < deadline) {
        await page.waitForTimeout(50);
      }
      assert.ok(backend.requests.slice(before).some((r) => r.path === "/api/status"), `refresh after "${f.toast}"`);
    }
  });
});

// Whether the toast is what the user sees at its own centre (nothing covers it).
function toastOnTop(page) {
  return page.evaluate(() => new Promise((resolve) => setTimeout(() => {
    const toast = document.getElementById("toast");
    const r = toast.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    resolve(r.width > 0 && (hit === toast || toast.contains(hit)));
  }, 400)));
}

describe("QR codes", () => {
  test("dialog shows the image and the trimmed text; empty fields and failures toast", async () => {
    const page = await openPanel({ body: { ...RUNNING, server_url: "  rtmp://192.168.1.20:1935/live ", rtmp_play: "   " } });
    backend.routes["POST /api/qr"] = { json: LOGO_URL };

    await page.click('[data-qr="serverUrl"]');
    await page.waitForFunction(() => document.getElementById("qrDialog").open);
    const dialog = await page.evaluate(() => ({
      src: document.getElementById("qrImage").src,
      text: document.getElementById("qrText").value,
      modal: document.getElementById("qrDialog").matches(":modal"),
      loaded: document.getElementById("qrImage").complete && document.getElementById("qrImage").naturalWidth > 0,
    }));
    assert.equal(dialog.src, LOGO_URL);
    assert.equal(dialog.text, "rtmp://192.168.1.20:1935/live");
    assert.equal(dialog.modal, true);
    assert.equal(dialog.loaded, true);
    const [qrCall] = backend.apiRequests("POST", "/api/qr");
    assert.equal(qrCall.headers["content-type"], "application/json");
    assert.deepEqual(JSON.parse(qrCall.body), { text: "rtmp://192.168.1.20:1935/live" });

    // A toast while the modal dialog is open is shown above its backdrop.
    await page.click("#qrCopy");
    await expectToast(page, "Copiado");
    assert.equal(await toastOnTop(page), true, "toast above the open dialog");

    await page.click("#qrClose");
    await page.waitForFunction(() => !document.getElementById("qrDialog").open);
    assert.equal(await page.inputValue("#qrText"), "rtmp://192.168.1.20:1935/live", "text stays after closing");

    await page.click('[data-qr="playUrl"]');
    await expectToast(page, "No hay nada que mostrar todav\u00eda");
    assert.equal(await toastOnTop(page), true, "toast visible after the dialog has closed");
    assert.equal(backend.apiRequests("POST", "/api/qr").length, 1, "no QR call for blank text");

    backend.routes["POST /api/qr"] = { status: 400, body: { error: "texto demasiado largo" } };
    await page.click('[data-qr="serverUrl"]');
    await expectToast(page, "texto demasiado largo");
    assert.equal(await page.evaluate(() => document.getElementById("qrDialog").open), false);

    backend.routes["POST /api/qr"] = { status: 200, body: "not json" };
    await page.click('[data-qr="serverUrl"]');
    await expectToast(page, "Ha ocurrido un error");
    assert.equal(await page.evaluate(() => document.getElementById("qrDialog").open), false,
      "a QR answer without an image opens no dialog");
  });
});

describe("copy", () => {
  test("copies through the clipboard interface; an empty field does nothing", async () => {
    const page = await openPanel({ body: { ...RUNNING, stream_key: "", server_url: " rtmp://h/live " } });
    await page.evaluate(() => navigator.clipboard.writeText("before"));
    await page.click('[data-copy="streamKey"]');
    await page.waitForTimeout(400);
    assert.equal(await page.evaluate(() => document.getElementById("toast").classList.contains("show")), false,
      "copying an empty field shows no toast");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "before");

    await page.click('[data-copy="serverUrl"]');
    await expectToast(page, "Copiado");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), " rtmp://h/live ",
      "the value is copied untrimmed");
  });

  for (const [name, script] of [
    ["missing", () => { Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined }); }],
    ["refusing", () => {
      Clipboard.prototype.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    }],
  ]) {
    test(`falls back to the copy command when the clipboard interface is ${name}`, async () => {
      const page = await openPanel({ body: RUNNING }, (p) => p.addInitScript(() => {
        window.copiedTexts = [];
        document.addEventListener("copy", () => window.copiedTexts.push(String(document.getSelection())));
      }).then(() => p.addInitScript(script)));
      backend.routes["POST /api/qr"] = { json: LOGO_URL };

      await page.click('[data-copy="playUrl"]');
      await expectToast(page, "Copiado");
      // Inside the modal dialog the rest of the page is inert; the copy must still work.
      await page.click('[data-qr="serverUrl"]');
      await page.waitForFunction(() => document.getElementById("qrDialog").open);
      await page.evaluate(() => document.getElementById("toast").classList.remove("show"));
      await page.click("#qrCopy");
      await expectToast(page, "Copiado");
      const copied = await page.evaluate(() => window.copiedTexts);
      assert.deepEqual(copied, [RUNNING.rtmp_play, RUNNING.server_url]);
      assert.equal(await page.evaluate(() => document.querySelectorAll("textarea").length), 1,
        "the temporary field is removed");
    });
  }
});

describe("toast", () => {
  test("a second toast replaces the first at once and stays a full 2600 ms", async () => {
    const page = await openPanel({ body: { ...RUNNING, server_url: "" } }, (p) => p.clock.install());
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const visible = () => page.evaluate(() => {
      const t = document.getElementById("toast");
      return t.classList.contains("show") ? t.textContent : null;
    });

    await page.click('[data-copy="streamKey"]');
    await expectToast(page, "Copiado");
    await page.clock.runFor(1500);
    assert.equal(await visible(), "Copiado");

    await page.click('[data-qr="serverUrl"]');
    assert.equal(await visible(), "No hay nada que mostrar todav\u00eda", "the second message replaces the first");
    await page.clock.runFor(2500);
    assert.equal(await visible(), "No hay nada que mostrar todav\u00eda", "still shown 2500 ms after the second");
    await page.clock.runFor(200);
    assert.equal(await visible(), null, "hidden 2600 ms after the second");
  });
});

describe("live stream", () => {
  const LIVE = {
    live: true, since: "2026-12-15T10:00:00Z",
    video: { codec: "H.264", width: 1920, height: 1080, fps: 30 },
    audio: { codec: "AAC", sample_rate: 48000, channels: 2 },
    bitrate_kbps: 6120.4, readers: 2, reconnects: 0,
  };
  const NOT_LIVE = { ...LIVE, live: false, since: null, video: null, audio: null, bitrate_kbps: 0, readers: 0 };

  test("signal and viewer tiles and the format pill follow the stream", async () => {
    const cases = [
      { name: "server stopped", status: status({ version: "a", stream: null }), signal: "\u2014", viewers: "\u2014", pill: "H.264 \u00b7 1080p60" },
      { name: "running, state unknown", status: { ...RUNNING, version: "b", stream: null }, signal: "\u2014", viewers: "\u2014", pill: "H.264 \u00b7 1080p60" },
      { name: "running, no drone yet", status: { ...RUNNING, version: "c", stream: { ...NOT_LIVE, readers: 1 } }, signal: "Sin se\u00f1al", viewers: "1", pill: "H.264 \u00b7 1080p60" },
      { name: "live", status: { ...RUNNING, version: "d", stream: LIVE }, signal: "En directo \u00b7 1920\u00d71080 \u00b7 30 fps \u00b7 6,1 Mbit/s", viewers: "2", pill: "H.264 \u00b7 1080p30" },
      { name: "live at 29.97 fps", status: { ...RUNNING, version: "e", stream: { ...LIVE, video: { ...LIVE.video, fps: 29.97, height: 720, width: 1280 }, bitrate_kbps: 940 } }, signal: "En directo \u00b7 1280\u00d7720 \u00b7 29,97 fps \u00b7 0,9 Mbit/s", viewers: "2", pill: "H.264 \u00b7 720p30" },
      { name: "live, form not known yet", status: { ...RUNNING, version: "f", stream: { ...LIVE, video: null, bitrate_kbps: 0 } }, signal: "En directo", viewers: "2", pill: "H.264 \u00b7 1080p60" },
      { name: "a device without the key", status: { ...RUNNING, version: "g" }, signal: "\u2014", viewers: "\u2014", pill: "H.264 \u00b7 1080p60" },
    ];
    const live = liveStatus(cases[0].status);
    const page = await openPanel(live.route);
    for (const c of cases) {
      live.current = c.status;
      await refreshAndWait(page, (v) => document.getElementById("versionStatus").textContent === v, c.status.version);
      const shown = await page.evaluate(() => ({
        signal: document.getElementById("signalStatus").textContent,
        viewers: document.getElementById("viewersStatus").textContent,
        pill: document.getElementById("formatPill").textContent,
        // The layout height: the opening animation's translation leaves it alone.
        height: document.getElementById("signalStatus").closest(".status-item").offsetHeight,
      }));
      assert.equal(shown.signal, c.signal, `${c.name}: signal`);
      assert.equal(shown.viewers, c.viewers, `${c.name}: viewers`);
      assert.equal(shown.pill, c.pill, `${c.name}: pill`);
      c.height = shown.height;
    }
    assert.equal(new Set(cases.map((c) => c.height)).size, 1,
      `the tiles keep their size whatever they show: ${cases.map((c) => c.height).join(", ")}`);
  });

  test("a hint tells what to check when no drone arrives, and goes when one does", async () => {
    const live = liveStatus({ ...RUNNING, stream: NOT_LIVE });
    const page = await openPanel(live.route, (p) => p.clock.install());
    const hint = () => page.evaluate(() => {
      const h = document.getElementById("signalHint");
      return h.hidden ? null : h.textContent;
    });
    assert.equal(await hint(), null);
    await page.clock.runFor(10000);
    assert.equal(await hint(), null, "not before the server has run a while");
    await page.clock.runFor(12000);
    await page.waitForFunction(() => !document.getElementById("signalHint").hidden);
    const text = await hint();
    assert.match(text, /URL del servidor y la stream key/);
    assert.match(text, /misma red/);
    assert.match(text, /puerto RTMP 1935\./);
    live.current = { ...RUNNING, stream: LIVE };
    await page.clock.runFor(2100);
    await page.waitForFunction(() => document.getElementById("signalHint").hidden);
    live.current = { ...RUNNING, stream: NOT_LIVE };
    await page.clock.runFor(30000);
    assert.equal(await hint(), null, "a drone that came and went is no setup problem");
  });

  test("while the drone stays live, the status polls leave the preview's retries to their back-off", async () => {
    backend.routes["GET /api/preview"] = { status: 502, json: { error: "sin vista previa" } };
    const page = await openPanel({ body: { ...RUNNING, stream: LIVE } }, (p) => p.clock.install());
    const asked = () => backend.apiRequests("GET", "/api/preview").length;
    // The page's time runs in small steps, so that each failed try (over the real
    // network) can set its next wait before the clock passes it.
    const advance = async (ms) => {
      for (let t = 0; t < ms; t += 100) {
        await page.clock.runFor(100);
        await new Promise((r) => setTimeout(r, 15));
      }
    };
    await advance(10000);  // the back-off has reached its longest wait, 4 s
    const before = asked();
    assert.ok(before >= 4, `tried ${before} times in the first 10 s`);
    await advance(8000);  // four status polls, each saying the drone is live
    assert.ok(asked() - before <= 3, `tried ${asked() - before} times in 8 s`);
  });
});

test("the preview says so when the browser cannot play the stream's format or the server has none, and tries again later", async () => {
  const unsupported = "La vista previa no puede mostrar este formato";
  const cases = [
    { status: 200, type: 'video/mp4; codecs="hvc1.9.9.L999.B0"', body: "", note: unsupported },
    { status: 415, json: { error: "the preview cannot show video in VP6" }, note: unsupported },
    { status: 501, json: { error: "la vista previa necesita el servidor RTMP de Orvelo" },
      note: "La vista previa no est\u00e1 disponible con este servidor RTMP" },
  ];
  for (const answer of cases) {
    backend.routes["GET /api/preview"] = answer;
    const page = await openPanel({ body: RUNNING });
    await page.waitForFunction(() => document.getElementById("previewFrame").dataset.state === "unsupported");
    assert.equal(await page.textContent("#previewNote"), answer.note);
    const asked = backend.apiRequests("GET", "/api/preview").length;
    await page.waitForTimeout(4000);
    assert.equal(backend.apiRequests("GET", "/api/preview").length, asked, `${answer.status}: not asked again at once`);
    await page.close();
    backend.requests.length = 0;
  }
});
