// The open photo at 100% and frames compared side by side, in real Chromium against the real
// companion and the local review service: Z zooms to 1:1 at the pointer and shows the photo's
// own pixels, R steps through the regions the review looked at closely, the arrows pan, and C
// compares two selected frames whose marks are set there and kept.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  bin, cleanUp, firstPage, launchBrowser, results, shared, skipUnless, startProgram, SERVICE_ADDRESS, WORKBENCH_ADDRESS,
} from "./programs.mjs";

const photos = path.join(shared, "fixtures", "photos");
const FRAMES = ["BURST_0001.png", "BURST_0002.png"];
const WIDTH = 3000;
const HEIGHT = 2000;
// Mean difference per channel that the JPEG window stays within; a window one pixel off is far
// beyond it on the checkered frames.
const JPEG_TOLERANCE = 8;

const skip = skipUnless(
  [path.join(bin, "ombriel-service"), `no ombriel-service in ${bin}`],
  [path.join(photos, "camera.png"), `no fixture photos in ${photos} (set OMBRIEL_SHARED)`],
);

let temp;
let service;
let address;
let context;
let page;
let scratch;

async function servicePost(target, body, type = "application/json") {
  const response = await fetch(`${service}${target}`, { method: "POST", headers: { "Content-Type": type }, body });
  assert.equal(response.status, 200, `${target}: ${await response.text()}`);
}

async function apiGet(target) {
  const url = new URL(address);
  const response = await fetch(`${url.origin}${target}`, { headers: { "X-Ombriel-Session": url.hash.slice(1) } });
  assert.equal(response.status, 200, target);
  return response.json();
}

// A burst frame drawn in a blank tab: a fixture photo enlarged under a fine checker, moved by
// `shift` pixels so that each frame is its own photo. Resolves with the PNG's bytes.
async function burstFrame(source, shift) {
  const base64 = await scratch.evaluate(async ([bytes, width, height, shift]) => {
    const picture = await createImageBitmap(new Blob([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))]));
    const canvas = new OffscreenCanvas(width, height);
    const context = canvas.getContext("2d");
    context.drawImage(picture, shift, 0, width, height);
    const data = context.getImageData(0, 0, width, height);
    for (let y = 0; y < height; y += 1) {
      for (let x = 0; x < width; x += 1) {
        if ((((x >> 1) + (y >> 1)) & 1) === 0) continue;
        const at = (y * width + x) * 4;
        for (let channel = 0; channel < 3; channel += 1) {
          const value = data.data[at + channel];
          data.data[at + channel] = value > 127 ? value - 60 : value + 60;
        }
      }
    }
    context.putImageData(data, 0, 0);
    const png = new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer());
    let text = "";
    for (let i = 0; i < png.length; i += 0x8000) text += String.fromCharCode(...png.subarray(i, i + 0x8000));
    return btoa(text);
  }, [fs.readFileSync(source).toString("base64"), WIDTH, HEIGHT, shift]);
  return Buffer.from(base64, "base64");
}

// Mean difference per channel between the PNG `shot` and the window of the PNG `source` whose
// top-left corner is (x, y), both decoded in the blank tab.
function difference(source, shot, x, y) {
  return scratch.evaluate(async ([source, shot, x, y]) => {
    const pixels = async (bytes, left, top, width, height) => {
      const picture = await createImageBitmap(new Blob([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))]));
      const canvas = new OffscreenCanvas(width ?? picture.width, height ?? picture.height);
      canvas.getContext("2d").drawImage(picture, -left, -top);
      return canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
    };
    const shown = await pixels(shot, 0, 0);
    const expected = await pixels(source, x, y, shown.width, shown.height);
    let total = 0;
    for (let i = 0; i < shown.data.length; i += 4) {
      for (let channel = 0; channel < 3; channel += 1) total += Math.abs(shown.data[i + channel] - expected.data[i + channel]);
    }
    return total / (shown.width * shown.height * 3);
  }, [source.toString("base64"), shot.toString("base64"), x, y]);
}

// The first truthy answer of `check`, asked every 100 ms for up to 20 s (else its last answer).
async function until(check) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const answer = await check();
    if (answer || Date.now() > deadline) return answer;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The loupe's window ({x, y, w, h}, or null before it shows one).
function shownWindow() {
  const { x, y, w, h } = document.getElementById("loupe").dataset;
  return x === undefined ? null : { x: Number(x), y: Number(y), w: Number(w), h: Number(h) };
}

// The loupe's window once it shows one; with `changedFrom`, once it shows another.
async function loupeWindow(changedFrom = null) {
  await page.waitForFunction((before) => {
    const { x, y, w, h } = document.getElementById("loupe").dataset;
    return x !== undefined && JSON.stringify([x, y, w, h].map(Number)) !== before;
  }, JSON.stringify(changedFrom && [changedFrom.x, changedFrom.y, changedFrom.w, changedFrom.h]), { timeout: 60000 });
  return page.evaluate(shownWindow);
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(results, { recursive: true });
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-loupe-"));
  fs.mkdirSync(path.join(temp, "Shoot"));
  fs.writeFileSync(path.join(temp, "service.json"), JSON.stringify({
    accounts: [{ email: "photographer@localhost", plan: "local", plan_name: "Local reference", balance_credit_units: 20 }],
  }));
  ({ address: service } = await startProgram("ombriel-service",
    ["--port", "0", "--state", path.join(temp, "service.json")], SERVICE_ADDRESS));
  ({ address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser", "--service", service],
    WORKBENCH_ADDRESS, { DISPLAY: "", WAYLAND_DISPLAY: "" }));
  context = await launchBrowser(path.join(temp, "chromium"));
  page = await firstPage(context);
  scratch = await context.newPage();
  for (const [index, name] of FRAMES.entries()) {
    fs.writeFileSync(path.join(temp, "Shoot", name), await burstFrame(path.join(photos, "camera.png"), index * 7));
  }
});

after(() => cleanUp(context, temp));

test("the loupe shows native pixels and the reviewed regions, and compare marks a burst", { skip }, async () => {
  await page.goto(address);
  await page.fill("#folder-path", path.join(temp, "Shoot"));
  await page.click("#folder-add");
  await page.waitForFunction((count) => document.querySelectorAll("#grid .card").length === count, FRAMES.length);

  // A review, so that there are regions it looked at closely.
  await page.click("#account-connect");
  const code = (await page.textContent("#account-code")).trim();
  await servicePost("/connect", `user_code=${code}&email=photographer%40localhost`, "application/x-www-form-urlencoded");
  await page.waitForFunction(() => !document.getElementById("review-quote").disabled, null, { timeout: 20000 });
  await page.click("#review-quote");
  await page.waitForSelector("#review-start:not([disabled])");
  await page.click("#review-start");
  await page.waitForFunction(() => document.querySelectorAll("#grid .card .badge.status").length === 0, null, { timeout: 180000 });
  const listed = await apiGet("/api/photos");
  const first = listed.photos.find((photo) => photo.relative_path === FRAMES[0]);
  const frame = await apiGet(`/api/photo/${first.id}/frame`);
  assert.deepEqual([frame.width, frame.height], [WIDTH, HEIGHT]);
  assert.ok(frame.regions.length >= 1, "the review's regions were kept");

  // Z over a quarter of the way into the photo zooms to 1:1 there.
  await page.click(`#grid .card[data-path="${FRAMES[0]}"]`);
  await page.waitForFunction(() => document.getElementById("detail-image-note").textContent === "");
  const box = await page.locator("#detail-preview").boundingBox();
  await page.mouse.move(box.x + box.width / 4, box.y + box.height / 4);
  await page.keyboard.press("z");
  const zoomed = await loupeWindow();
  const viewport = await page.locator("#loupe").boundingBox();
  assert.ok(Math.abs(zoomed.w - viewport.width) <= 1 && Math.abs(zoomed.h - viewport.height) <= 1,
    `the window fills the view: ${JSON.stringify(zoomed)}`);
  assert.ok(Math.abs(zoomed.x + zoomed.w / 2 - WIDTH / 4) <= 2 && Math.abs(zoomed.y + zoomed.h / 2 - HEIGHT / 4) <= 2,
    `centred on the pointer: ${JSON.stringify(zoomed)}`);

  // What the screen shows is the photo's own pixels at that place, not a scaled preview.
  const source = fs.readFileSync(path.join(temp, "Shoot", FRAMES[0]));
  await page.evaluate(() => { document.querySelector("#loupe .native-outlines").hidden = true; });
  const layer = await page.locator("#loupe .native-layer").boundingBox();
  const shot = await page.screenshot({ clip: layer });
  await page.evaluate(() => { document.querySelector("#loupe .native-outlines").hidden = false; });
  const native = await difference(source, shot, zoomed.x, zoomed.y);
  assert.ok(native < JPEG_TOLERANCE, `the loupe shows native pixels (mean difference ${native})`);
  const beside = await difference(source, shot, zoomed.x + 2, zoomed.y);
  assert.ok(beside > 4 * JPEG_TOLERANCE, `the comparison tells pixels apart (mean difference ${beside})`);

  // The right arrow pans a quarter of the view.
  await page.keyboard.press("ArrowRight");
  const panned = await loupeWindow(zoomed);
  assert.ok(Math.abs(panned.x - zoomed.x - viewport.width / 4) <= 1, `panned: ${JSON.stringify(panned)}`);
  assert.equal(panned.y, zoomed.y);

  // R centres each region the review looked at, in turn, and outlines it.
  for (const [index, region] of frame.regions.entries()) {
    await page.keyboard.press("r");
    await page.waitForFunction((want) => document.getElementById("loupe-note").textContent.startsWith(want),
      `Region ${index + 1} of ${frame.regions.length}`);
    const shown = await loupeWindow();
    const [x0, y0, x1, y1] = region.box;
    assert.ok(shown.x <= x0 && shown.y <= y0 && shown.x + shown.w >= x1 && shown.y + shown.h >= y1,
      `region ${JSON.stringify(region.box)} in view ${JSON.stringify(shown)}`);
    assert.equal(await page.locator("#loupe .native-region.current").count(), 1);
  }
  await page.screenshot({ path: path.join(results, "loupe-01-region.png") });
  await page.keyboard.press("Escape");
  await page.waitForSelector("#detail", { state: "hidden" });

  // C with two frames selected compares them; a mark keyed on the second is kept.
  await page.click(`#grid .card[data-path="${FRAMES[0]}"]`, { modifiers: ["Control"] });
  await page.click(`#grid .card[data-path="${FRAMES[1]}"]`, { modifiers: ["Control"] });
  await page.focus(`#grid .card[data-path="${FRAMES[0]}"]`);
  await page.keyboard.press("c");
  await page.waitForSelector("#compare:not([hidden])");
  assert.deepEqual(await page.$$eval("#compare .compare-pane", (panes) => panes.map((pane) => pane.dataset.path)), FRAMES);
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("p");
  await page.keyboard.press("4");
  await page.waitForSelector(`#compare .compare-pane[data-path="${FRAMES[1]}"] .marks[data-flag="pick"][data-rating="4"]`);
  const second = listed.photos.find((photo) => photo.relative_path === FRAMES[1]);
  assert.deepEqual(await until(async () => {
    const { marks } = await apiGet(`/api/photo/${second.id}`);
    return marks.rating === 4 && marks;
  }), { flag: "pick", rating: 4, label: "none" });
  assert.deepEqual((await apiGet(`/api/photo/${first.id}`)).marks, { flag: "none", rating: 0, label: "none" });

  // Z zooms both to 1:1 at the same place.
  await page.keyboard.press("z");
  await page.waitForFunction(() => Array.from(document.querySelectorAll("#compare .native-viewport"), (view) => view.dataset.x).every((x) => x !== undefined));
  // The same point of both frames in the middle of each view (panes may differ by a pixel).
  const middles = await page.$$eval("#compare .native-viewport", (views) => views.map(({ dataset: { x, y, w, h } }) =>
    [Number(x) + Number(w) / 2, Number(y) + Number(h) / 2]));
  assert.ok(Math.abs(middles[0][0] - middles[1][0]) <= 1 && Math.abs(middles[0][1] - middles[1][1]) <= 1,
    `locked together: ${JSON.stringify(middles)}`);
  await page.screenshot({ path: path.join(results, "loupe-02-compare.png") });
  await page.keyboard.press("Escape");
  await page.waitForSelector("#compare", { state: "hidden" });
});
