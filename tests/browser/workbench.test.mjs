// The workbench in real Chromium against the real companion: add a folder of real photos by its
// typed path, watch the grid fill, search, open a photo, correct it, move with the keyboard, and
// see the API's own error texts; add another folder through the native picker, here a stand-in
// zenity. Screenshots of each step are kept in test-results/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  bin, cleanUp, firstPage, launchBrowser, results, shared, skipUnless, startProgram, WORKBENCH_ADDRESS,
} from "./programs.mjs";

const fixtures = path.join(shared, "fixtures");

const FIXTURE_PHOTOS = [
  ["photos/astronaut.png", "Portraits/astronaut.png"],
  ["photos/camera.png", "Portraits/camera.png"],
  ["photos/hopper.jpg", "Portraits/hopper.jpg"],
  ["photos/basketball1.png", "Office/basketball1.png"],
  ["photos/basketball2.png", "Office/basketball2.png"],
  ["orientation/Landscape_1.jpg", "Falls/Landscape_1.jpg"],
  ["orientation/Landscape_6.jpg", "Falls/Landscape_6.jpg"],
  ["orientation/Portrait_3.jpg", "Falls/Portrait_3.jpg"],
];

const skip = skipUnless(
  [path.join(fixtures, "photos", "hopper.jpg"), `no fixture photos in ${fixtures} (set OMBRIEL_SHARED)`],
);

let temp;
let address;
let context;
let page;
let photoFolder;
// What the browser reported while the tests ran: its console errors other than the failed API
// requests the tests provoke on purpose (blocked scripts, styles and module loads land here
// too), and the scripts the pages requested.
const consoleErrors = [];
const scriptRequests = [];

// The companion's own API, for checks behind the page's back.
async function apiGet(target) {
  const url = new URL(address);
  const response = await fetch(`${url.origin}${target}`, { headers: { "X-Ombriel-Session": url.hash.slice(1) } });
  return { status: response.status, body: await response.json() };
}

// Records a review result for one photo straight in the catalog, as a finished review would, so
// the search and the correction form have something to work on without the review service.
function markReviewed(relativePath, result) {
  const text = JSON.stringify(result).replaceAll("'", "''");
  execFileSync("sqlite3", [
    path.join(temp, "workspace", "library.sqlite3"),
    `.timeout 30000`,
    `UPDATE photos SET status = 'complete', stage = 'first', result = '${text}', first_result = '${text}' ` +
      `WHERE relative_path = '${relativePath.replaceAll("'", "''")}';`,
  ]);
}

async function shot(name) {
  await page.screenshot({ path: path.join(results, `${name}.png`) });
}

// Waits until the grid lists exactly these photo paths, in this order.
async function waitForGrid(paths) {
  await page.waitForFunction(
    (expected) => JSON.stringify(Array.from(document.querySelectorAll("#grid .card"), (card) => card.dataset.path)) === expected,
    JSON.stringify(paths),
  );
}

async function focusedIndex() {
  return page.evaluate(() => document.activeElement && document.activeElement.dataset.index);
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(results, { recursive: true });
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-workbench-"));
  photoFolder = path.join(temp, "Summer shoot");
  for (const [source, target] of FIXTURE_PHOTOS) {
    fs.mkdirSync(path.dirname(path.join(photoFolder, target)), { recursive: true });
    fs.copyFileSync(path.join(fixtures, source), path.join(photoFolder, target));
  }
  // The folder dialog: a stand-in zenity that prints dialog/answer.txt and ends with the status
  // in dialog/status.txt.
  const dialog = path.join(temp, "dialog");
  fs.mkdirSync(dialog);
  fs.writeFileSync(path.join(dialog, "zenity"),
    `#!/bin/sh\ncat '${dialog}/answer.txt'\nexit $(cat '${dialog}/status.txt')\n`, { mode: 0o700 });
  ({ address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser"], WORKBENCH_ADDRESS,
    { PATH: `${dialog}:${process.env.PATH}`, DISPLAY: ":99", WAYLAND_DISPLAY: "", DBUS_SESSION_BUS_ADDRESS: "", XDG_RUNTIME_DIR: "" }));
  context = await launchBrowser(path.join(temp, "chromium"));
  context.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) consoleErrors.push(message.text());
  });
  context.on("request", (request) => {
    if (request.resourceType() === "script") scriptRequests.push(request);
  });
  page = await firstPage(context);
});

after(() => cleanUp(context, temp));

test("the workbench adds a folder, searches, opens and corrects a photo", { skip }, async () => {
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById("connection").textContent.startsWith("Library:"));
  await page.waitForSelector("#empty:not([hidden])");
  assert.match(await page.textContent("#empty"), /Add a photo folder/);
  await shot("01-empty");

  // A folder that does not exist: the companion's own message, and the page goes on working.
  await page.fill("#folder-path", path.join(temp, "No such folder"));
  await page.click("#folder-add");
  await page.waitForSelector("#notice:not([hidden])");
  assert.match(await page.textContent("#notice-text"), /No such file or directory|not found|does not exist/i);
  // The button comes back once the state and the list after the failed scan are read.
  await page.waitForSelector("#folder-add:enabled");

  // Add the real folder by its typed path.
  await page.fill("#folder-path", photoFolder);
  await page.click("#folder-add");
  await page.waitForFunction((count) => document.querySelectorAll("#grid .card").length === count, FIXTURE_PHOTOS.length);
  assert.match(await page.textContent("#notice-text"), new RegExp(`${FIXTURE_PHOTOS.length} photos found, ${FIXTURE_PHOTOS.length} new`));
  assert.match(await page.textContent("#libraries"), /Summer shoot/);
  // The recent events are fetched on their own after the scan's answer.
  await page.waitForFunction(() => /Scanned 8 photos: 8 new, 0 changed/.test(document.getElementById("events").textContent));
  // Every thumbnail arrives through the session header as a blob: image.
  await page.waitForFunction(
    (count) => {
      const images = Array.from(document.querySelectorAll("#grid .thumb img"));
      return images.length === count && images.every((image) => image.src.startsWith("blob:") && image.complete && image.naturalWidth > 0);
    },
    FIXTURE_PHOTOS.length,
    { timeout: 120000 },
  );
  await shot("02-grid");

  // Two reviewed photos give the search something to explain.
  markReviewed("Office/basketball1.png", {
    focus: "sharp",
    blur_type: "none",
    reason: "The player's face is crisp.",
    description: "Two colleagues passing a basketball in the office",
    keywords: ["Bicycle", "office", "action"],
    subjects: [{ label: "person", reason: "player with the ball" }],
    quality: { score: 0.7, reason: "good timing" },
    review_reason: "",
  });
  markReviewed("Portraits/hopper.jpg", {
    focus: "slightly_soft",
    blur_type: "defocus",
    reason: "Focus fell on the cap badge.",
    description: "Official portrait",
    keywords: ["portrait", "navy"],
    subjects: [],
    review_reason: "",
  });

  await page.fill("#search-text", "bike");
  await waitForGrid(["Office/basketball1.png"]);
  assert.match(await page.textContent("#grid .card .why"), /keyword contains "bicycle" \(related to "bike"\)/);
  assert.match(await page.textContent("#grid .card .badge"), /Sharp/);
  await shot("03-search");

  // A query with a bad filter shows the API's message and leaves the page usable.
  await page.fill("#search-text", "focus:blurry");
  await page.waitForFunction(
    () => document.getElementById("notice-text").textContent === "focus filter must be sharp, slightly_soft, missed_focus, or uncertain",
  );
  await page.fill("#search-text", "focus:sharp");
  await page.waitForSelector("#notice", { state: "hidden" });
  await waitForGrid(["Office/basketball1.png"]);

  // The focus filter menu narrows to one label.
  await page.fill("#search-text", "");
  await page.selectOption("#search-focus", "slightly_soft");
  await waitForGrid(["Portraits/hopper.jpg"]);
  assert.match(await page.textContent("#grid .card .why"), /focus filter: slightly_soft/);
  await page.selectOption("#search-focus", "");
  await page.waitForFunction((count) => document.querySelectorAll("#grid .card").length === count, FIXTURE_PHOTOS.length);

  // Keyboard: from the search box into the grid, along a row and down a column, open, close.
  await page.click("#search-text");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedIndex(), "0");
  await page.keyboard.press("ArrowRight");
  assert.equal(await focusedIndex(), "1");
  const perRow = await page.evaluate(() => getComputedStyle(document.getElementById("grid")).gridTemplateColumns.split(" ").length);
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedIndex(), String(Math.min(1 + perRow, FIXTURE_PHOTOS.length - 1)));
  await page.keyboard.press("Home");
  assert.equal(await focusedIndex(), "0");

  // Grid order is path order: Falls/, Office/, Portraits/. Open Office/basketball1.png.
  const target = await page.evaluate(() =>
    Array.from(document.querySelectorAll("#grid .card")).findIndex((card) => card.dataset.path === "Office/basketball1.png"),
  );
  for (let i = 0; i < target; i += 1) await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#detail:not([hidden])");
  assert.equal(await page.textContent("#detail-title"), "basketball1.png");
  await page.waitForFunction(() => {
    const image = document.getElementById("detail-preview");
    return image.src.startsWith("blob:") && image.complete && image.naturalWidth >= 640;
  }, null, { timeout: 120000 });
  assert.match(await page.textContent("#detail-facts"), /The player's face is crisp\./);

  // Correct the verdict.
  await page.selectOption("#edit-focus", "missed_focus");
  await page.fill("#edit-caption", "  Ball in flight, faces soft  ");
  await page.fill("#edit-keywords", "basketball, office,  , basketball");
  await page.click("#edit-save");
  await page.waitForFunction(() => document.getElementById("edit-message").textContent === "Saved.");
  assert.match(await page.textContent("#detail-verdict"), /Missed focus/);
  assert.match(await page.textContent("#detail-verdict"), /edited by you · the review said sharp/);
  await shot("04-detail");

  const id = await page.evaluate(() => document.querySelector("#grid .card[tabindex='0']").dataset.id);
  const stored = await apiGet(`/api/photo/${id}`);
  assert.equal(stored.status, 200);
  assert.equal(stored.body.edited, true);
  assert.deepEqual(stored.body.effective.keywords, ["basketball", "office"]);
  assert.equal(stored.body.effective.description, "Ball in flight, faces soft");

  // Escape closes the detail and gives the keyboard back to the same card, now badged.
  await page.keyboard.press("Escape");
  await page.waitForSelector("#detail", { state: "hidden" });
  assert.equal(await focusedIndex(), String(target));
  assert.match(await page.textContent(`#grid .card[data-index="${target}"] .badge`), /Missed focus/);

  // A photo that was never reviewed cannot be corrected; the form says why.
  await page.keyboard.press("Home");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#detail:not([hidden])");
  assert.equal(await page.isDisabled("#edit-save"), true);
  assert.equal(await page.textContent("#edit-message"), "Review this photo before editing its suggestion.");
  await page.keyboard.press("Escape");
  await shot("05-after-edit");
});

test("the workbench loads as script modules within its security policy", { skip }, async () => {
  const fresh = await context.newPage();
  try {
    // The page's "load" comes after its modules have loaded.
    await fresh.goto(address);
    const scripts = scriptRequests.map((request) => new URL(request.url()).pathname);
    assert.ok(scripts.includes("/js/main.js"), `scripts requested: ${scripts.join(", ")}`);
    for (const request of scriptRequests) {
      // Module scripts are fetched in CORS mode; a classic <script src> would be "no-cors".
      assert.equal(await request.headerValue("sec-fetch-mode"), "cors", request.url());
      const response = await request.response();
      assert.equal(response.status(), 200, request.url());
      assert.match(response.headers()["content-type"], /^text\/javascript/, request.url());
    }
    // The modules ran through: the state, the photo list and the events are shown.
    await fresh.waitForFunction(() => document.getElementById("connection").textContent.startsWith("Library:"));
    await fresh.waitForFunction(() => document.querySelector("#grid .card[data-id]") || !document.getElementById("empty").hidden);
    await fresh.waitForSelector("#events li");
    assert.deepEqual(consoleErrors, []);
  } finally {
    await fresh.close();
  }
});

test("the Browse button scans the folder chosen in the dialog, or asks for a typed path", { skip }, async () => {
  const dialog = path.join(temp, "dialog");
  const chosen = path.join(temp, "Browsed");
  fs.mkdirSync(chosen);
  fs.copyFileSync(path.join(fixtures, "photos", "hopper.jpg"), path.join(chosen, "hopper.jpg"));
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById("connection").textContent.startsWith("Library:"));

  // The dialog cannot open: the page asks for the path in the field.
  fs.writeFileSync(path.join(dialog, "answer.txt"), "");
  fs.writeFileSync(path.join(dialog, "status.txt"), "5");
  await page.click("#folder-browse");
  await page.waitForFunction(() => document.getElementById("notice-text").textContent === "Type or paste the folder path below.");
  assert.equal(await page.evaluate(() => document.activeElement.id), "folder-path");
  await page.waitForSelector("#folder-browse:enabled");

  fs.writeFileSync(path.join(dialog, "answer.txt"), `${chosen}\n`);
  fs.writeFileSync(path.join(dialog, "status.txt"), "0");
  await page.click("#folder-browse");
  await page.waitForFunction(() => /Browsed: 1 photo found, 1 new/.test(document.getElementById("notice-text").textContent));
  // The libraries are listed again once the state after the scan has arrived.
  await page.waitForFunction(() => /Browsed/.test(document.getElementById("libraries").textContent));
  await shot("06-browsed");
});
