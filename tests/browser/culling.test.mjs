// Culling by keyboard alone in real Chromium against the real companion: marks set on the grid
// and in the open photo, the next photo taken after each mark, a mark taken back with Ctrl+Z,
// the marks kept by the companion across a reload, and the grid filtered by them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { isDeepStrictEqual } from "node:util";
import {
  cleanUp, firstPage, launchBrowser, results, shared, skipUnless, startProgram, WORKBENCH_ADDRESS,
} from "./programs.mjs";

const fixtures = path.join(shared, "fixtures");

// Each key pressed on the next photo of the shoot, and the marks the companion then holds.
const KEY_MARKS = [
  ["p", { flag: "pick", rating: 0, label: "none" }],
  ["x", { flag: "reject", rating: 0, label: "none" }],
  ["3", { flag: "none", rating: 3, label: "none" }],
  ["5", { flag: "none", rating: 5, label: "none" }],
  ["6", { flag: "none", rating: 0, label: "red" }],
  ["7", { flag: "none", rating: 0, label: "yellow" }],
  ["8", { flag: "none", rating: 0, label: "green" }],
  ["9", { flag: "none", rating: 0, label: "blue" }],
];
const SHOOT = KEY_MARKS.map((_, index) => `GALA_02${String(index + 1).padStart(2, "0")}.png`);

const skip = skipUnless(
  [path.join(fixtures, "photos", "camera.png"), `no fixture photos in ${fixtures} (set OMBRIEL_SHARED)`],
);

let temp;
let address;
let context;
let page;

async function apiGet(target) {
  const url = new URL(address);
  const response = await fetch(`${url.origin}${target}`, { headers: { "X-Ombriel-Session": url.hash.slice(1) } });
  return response.json();
}

// A change made as another tab of the workbench would make it, from the page's own origin.
async function apiPost(target, body) {
  const [status, text] = await page.evaluate(async ([target, body]) => {
    const response = await fetch(target, {
      method: "POST",
      headers: { "X-Ombriel-Session": location.hash.slice(1), "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    return [response.status, await response.text()];
  }, [target, body]);
  assert.equal(status, 200, text);
}

async function idOf(name) {
  const answer = await apiGet("/api/photos?limit=100");
  return answer.photos.find((photo) => photo.relative_path === name).id;
}

// The marks the companion holds, by file name.
async function storedMarks() {
  const answer = await apiGet("/api/photos?limit=100");
  return Object.fromEntries(answer.photos.map((photo) => [photo.relative_path, photo.marks]));
}

async function waitForStored(expected) {
  const deadline = Date.now() + 20000;
  let marks;
  while (Date.now() < deadline) {
    marks = await storedMarks();
    if (Object.entries(expected).every(([name, want]) => isDeepStrictEqual(marks[name], want))) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.deepEqual(Object.fromEntries(Object.keys(expected).map((name) => [name, marks[name]])), expected);
}

async function currentPath() {
  return page.evaluate(() => document.activeElement && document.activeElement.dataset.path);
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(results, { recursive: true });
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-culling-"));
  const sources = ["astronaut.png", "camera.png", "basketball1.png", "basketball2.png"];
  SHOOT.forEach((name, index) => {
    // Distinct content for every frame, so each is its own photo.
    const bytes = fs.readFileSync(path.join(fixtures, "photos", sources[index % sources.length]));
    fs.mkdirSync(path.join(temp, "Gala"), { recursive: true });
    fs.writeFileSync(path.join(temp, "Gala", name), Buffer.concat([bytes, Buffer.from([index])]));
  });
  ({ address } = await startProgram("ombriel", ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser"],
    WORKBENCH_ADDRESS, { DISPLAY: "", WAYLAND_DISPLAY: "" }));
  context = await launchBrowser(path.join(temp, "chromium"));
  page = await firstPage(context);
});

after(() => cleanUp(context, temp));

test("a shoot is culled by keyboard alone and filtered by its marks", { skip }, async () => {
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById("connection").textContent.startsWith("Library:"));
  await page.fill("#folder-path", path.join(temp, "Gala"));
  await page.press("#folder-path", "Enter");
  await page.waitForFunction((count) => document.querySelectorAll("#grid .card").length === count, SHOOT.length);

  // From the search box to the first card, then one key per photo with auto-advance on.
  await page.check("#marks-advance");
  await page.focus("#search-text");
  await page.keyboard.press("ArrowDown");
  assert.equal(await currentPath(), SHOOT[0]);
  for (const [index, [key]] of KEY_MARKS.entries()) {
    await page.keyboard.press(key);
    const next = SHOOT[Math.min(index + 1, SHOOT.length - 1)];
    await page.waitForFunction((want) => document.activeElement && document.activeElement.dataset.path === want, next);
  }
  const expected = Object.fromEntries(KEY_MARKS.map(([, marks], index) => [SHOOT[index], marks]));
  await waitForStored(expected);
  await page.waitForSelector(`#grid .card[data-path="${SHOOT[0]}"] .marks[data-flag="pick"]`);
  await page.screenshot({ path: path.join(results, "culling-01-grid.png") });

  // U clears a flag; Ctrl+Z takes the last mark back.
  await page.uncheck("#marks-advance");
  await page.focus(`#grid .card[data-path="${SHOOT[1]}"]`);
  await page.keyboard.press("u");
  await waitForStored({ [SHOOT[1]]: { flag: "none", rating: 0, label: "none" } });
  await page.keyboard.press("Control+z");
  await waitForStored({ [SHOOT[1]]: expected[SHOOT[1]] });

  // In the open photo the same keys work and its marks line follows, also when the photo's
  // record, read before the keys, only arrives after them.
  const RECORD = /\/api\/photo\/[^/?]+$/;
  let recordRead;
  const read = new Promise((resolve) => { recordRead = resolve; });
  let deliver;
  const delivered = new Promise((resolve) => { deliver = resolve; });
  await page.route(RECORD, async (route) => {
    const response = await route.fetch();
    recordRead();
    await delivered;
    await route.fulfill({ response });
  });
  await page.focus(`#grid .card[data-path="${SHOOT[2]}"]`);
  await page.keyboard.press("Enter");
  await page.waitForSelector("#detail:not([hidden])");
  await read;
  await page.keyboard.press("p");
  await page.keyboard.press("4");
  await waitForStored({ [SHOOT[2]]: { flag: "pick", rating: 4, label: "none" } });
  deliver();
  await page.waitForFunction(() => document.getElementById("detail-image-note").textContent !== "Loading preview…");
  await page.unroute(RECORD);
  assert.ok(await page.$('#detail-marks .marks[data-flag="pick"][data-rating="4"]'), "the record undid the marks");
  await page.keyboard.press("Escape");

  // A reload of the grid under the keyboard (the catalog changed elsewhere) leaves it on its card.
  await page.focus(`#grid .card[data-path="${SHOOT[3]}"]`);
  const before = await page.$(`#grid .card[data-path="${SHOOT[3]}"]`);
  await apiPost("/api/marks", { ids: [await idOf(SHOOT[7])], rating: 1 });
  await page.waitForFunction((card) => !card.isConnected, before, { timeout: 20000 });
  assert.equal(await currentPath(), SHOOT[3]);
  await apiPost("/api/marks", { ids: [await idOf(SHOOT[7])], rating: 0 });

  // The marks survive a reload and filter the grid.
  await page.reload();
  await page.waitForSelector(`#grid .card[data-path="${SHOOT[1]}"] .marks[data-flag="reject"]`);
  await page.selectOption("#search-flag", "pick");
  await page.waitForFunction((paths) => JSON.stringify(Array.from(document.querySelectorAll("#grid .card"), (card) => card.dataset.path)) === paths,
    JSON.stringify([SHOOT[0], SHOOT[2]]));
  await page.selectOption("#search-flag", "");
  await page.selectOption("#search-rating", "4");
  await page.waitForFunction((paths) => JSON.stringify(Array.from(document.querySelectorAll("#grid .card"), (card) => card.dataset.path)) === paths,
    JSON.stringify([SHOOT[2], SHOOT[3]]));
  await page.screenshot({ path: path.join(results, "culling-02-filtered.png") });
});
