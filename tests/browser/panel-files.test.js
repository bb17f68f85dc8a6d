// The panel files as the programs carry them: encodings, references between
// them, and the rendered artwork's PNG format.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { test } = require("node:test");
const { FRONTEND_DIR } = require("./support");

const ROOT = path.resolve(FRONTEND_DIR, "..");

// Width, height, bit depth, colour type and interlace method from a PNG's IHDR.
function pngHeader(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(0, 8).toString("hex"), "89504e470d0a1a0a", `${file}: PNG signature`);
  assert.equal(b.subarray(12, 16).toString("latin1"), "IHDR", `${file}: IHDR first`);
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20), depth: b[24], colour: b[25], interlace: b[28] };
}

test("page, style sheet and scripts are encoded as the programs expect", () => {
  const html = fs.readFileSync(path.join(FRONTEND_DIR, "index.html"));
  assert.equal(html.subarray(0, 3).toString("hex"), "efbbbf", "index.html starts with a UTF-8 byte-order mark");
  const text = new TextDecoder("utf-8", { fatal: true }).decode(html.subarray(3));
  assert.match(text, /<html lang="es">/);
  for (const name of ["styles.css", "app.js", "api-shim.js"]) {
    const bytes = fs.readFileSync(path.join(FRONTEND_DIR, name));
    assert.ok(bytes.every((c) => c < 0x80), `${name} is plain ASCII`);
  }
  // Each other file is referenced exactly once, by its bare relative name.
  for (const [name, count] of [
    ['href="styles.css"', 1], ['src="api-shim.js"', 1], ['src="app.js" defer', 1], ['src="Orvelo Logo.png"', 1],
  ]) {
    assert.equal(text.split(name).length - 1, count, name);
  }
  assert.ok(text.indexOf('src="api-shim.js"') < text.indexOf('src="app.js"'), "the shim runs before the page script");
});

test("artwork is rendered at its sizes as 8-bit RGBA without interlacing", () => {
  const files = [[path.join(FRONTEND_DIR, "Orvelo Logo.png"), 312, 309]];
  for (const n of [16, 24, 32, 48, 64, 128, 256]) {
    files.push([path.join(ROOT, "packaging", "icons", "hicolor", `${n}x${n}`, "apps", "orvelo.png"), n, n]);
  }
  for (const [file, width, height] of files) {
    assert.deepEqual(pngHeader(file), { width, height, depth: 8, colour: 6, interlace: 0 }, file);
  }
});
