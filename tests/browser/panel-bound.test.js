// The panel as the desktop window runs it: the shell has put its bound
// object at window.orvelo.App before any page script, so the shim stays out
// of the way and the device card is live. The bound object here is a small
// in-page stand-in that rejects with plain text, as the shell does.
"use strict";

const assert = require("node:assert/strict");
const { test, before, after, afterEach } = require("node:test");
const { startBackend, launchBrowser, readPanel, expectToast, status } = require("./support");

let browser;
let backend;
let page;

before(async () => {
  browser = await launchBrowser();
  backend = await startBackend();
});

after(async () => {
  await browser.close();
  await backend.close();
});

afterEach(async () => {
  await page.close().catch(() => {});
  backend.requests.length = 0;
});

// Installs the stand-in bound object and opens the panel.
async function openWithBoundObject(initialStatus) {
  page = await browser.context.newPage();
  await page.addInitScript((initial) => {
    const fake = { status: initial, statusFailure: undefined, refusal: undefined, remoteCalls: [], statusCalls: 0 };
    window.fake = fake;
    window.orvelo = {
      App: {
        GetStatus: async () => {
          fake.statusCalls += 1;
          if (fake.statusFailure !== undefined) {
            throw fake.statusFailure;
          }
          return fake.status;
        },
        StartService: async () => {
          if (fake.refusal !== undefined) {
            throw fake.refusal;
          }
          fake.status = { ...fake.status, running: true };
        },
        StopService: async () => {
          fake.status = { ...fake.status, running: false };
        },
        SetRemoteURL: async (address) => {
          fake.remoteCalls.push(address);
          if (fake.refusal !== undefined) {
            throw fake.refusal;
          }
          fake.status = { ...fake.status, remote_url: address.trim() === "" ? "" : "http://" + address.trim() };
        },
        QRCode: async () => "data:image/png;base64,",
      },
    };
    window.boundObject = window.orvelo.App;
  }, initialStatus);
  await page.goto(backend.url);
  await page.waitForFunction(() => document.getElementById("serviceState").className !== "state state-loading");
}

const fake = (fn, arg) => page.evaluate(fn, arg);

test("the shim keeps the shell's object and the device card is live", async () => {
  await openWithBoundObject(status({ running: true, remote_url: "http://10.0.0.9:8080", version: "1.3.0" }));
  assert.equal(await page.evaluate(() => window.orvelo.App === window.boundObject), true);
  let shown = await readPanel(page);
  assert.equal(shown.deviceHidden, false);
  assert.equal(shown.deviceMode, "Equipo remoto");
  assert.equal(shown.deviceUrl, "http://10.0.0.9:8080", "the first status fills the field");
  assert.equal(backend.requests.length, 0, "no request goes to the device API");

  // A later status with another address changes the pill, never the field.
  await page.fill("#deviceUrl", "10.0.0.12");
  await fake(() => { window.fake.status = { ...window.fake.status, remote_url: "" }; });
  await page.click("#refreshButton");
  await page.waitForFunction(() => document.getElementById("deviceMode").textContent === "Motor local");
  shown = await readPanel(page);
  assert.equal(shown.deviceUrl, "10.0.0.12", "what the user typed survives the poll");

  // A failed status keeps the pill and the buttons and shows the plain-text failure.
  await fake(() => { window.fake.statusFailure = "no se pudo contactar con el equipo"; });
  await page.click("#refreshButton");
  await page.waitForFunction(() => document.getElementById("serviceState").className === "state error");
  const failed = await readPanel(page);
  assert.equal(failed.error, "no se pudo contactar con el equipo");
  assert.equal(failed.deviceMode, "Motor local");
  assert.equal(failed.startDisabled, true);
  assert.equal(failed.stopDisabled, false);
});

test("Enter and Conectar save the address as typed", async () => {
  await openWithBoundObject(status({ version: "1.3.0" }));
  for (const [how, typed] of [["enter", " 192.168.0.50:8080 "], ["button", "192.168.0.51"]]) {
    await page.fill("#deviceUrl", typed);
    const before = await fake(() => window.fake.statusCalls);
    if (how === "enter") {
      await page.press("#deviceUrl", "Enter");
    } else {
      await page.click("#deviceSave");
    }
    await expectToast(page, "Direcci\u00f3n guardada");
    await page.waitForFunction(() => document.getElementById("deviceMode").textContent === "Equipo remoto");
    assert.equal(await fake(() => window.fake.remoteCalls.at(-1)), typed, `${how}: sent exactly as typed`);
    assert.ok(await fake(() => window.fake.statusCalls) > before, `${how}: a refresh follows`);
    assert.equal(await page.inputValue("#deviceUrl"), typed, `${how}: the field is not rewritten`);
    await page.evaluate(() => document.getElementById("toast").classList.remove("show"));
  }
});

test("refusals from the shell are shown as their text", async () => {
  await openWithBoundObject(status({ version: "1.3.0" }));
  const cases = [
    { refusal: "la direcci\u00f3n del equipo no es v\u00e1lida", toast: "la direcci\u00f3n del equipo no es v\u00e1lida" },
    { refusal: { code: 7 }, toast: "Ha ocurrido un error" },
    { refusal: null, toast: "Ha ocurrido un error" },
    { refusal: "", toast: "Ha ocurrido un error" },
  ];
  for (const c of cases) {
    await fake((r) => { window.fake.refusal = r; }, c.refusal);
    await page.fill("#deviceUrl", "mal");
    await page.click("#deviceSave");
    await expectToast(page, c.toast);
    await page.evaluate(() => document.getElementById("toast").classList.remove("show"));
    await page.click("#startButton");
    await expectToast(page, c.toast);
    await page.evaluate(() => document.getElementById("toast").classList.remove("show"));
  }
  assert.equal(await page.inputValue("#deviceUrl"), "mal", "a refused address stays in the field");
});
