// The Top quality panel in real Chromium against the real companion: a folder of ten real
// photos with review results written straight into the catalog; find Perfect Shots at 10%, see
// the message, the pick with its reason and coverage, compare it with its alternative, see its
// star in the grid, and clear the shortlist.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { cleanUp, firstPage, launchBrowser, results, shared, skipUnless, startProgram, WORKBENCH_ADDRESS } from "./programs.mjs";

const orientation = path.join(shared, "fixtures", "orientation");
const PHOTOS = [...Array.from({ length: 9 }, (_, i) => `Landscape_${i}.jpg`), "Portrait_0.jpg"];

const skip = skipUnless(
  [path.join(orientation, "Landscape_0.jpg"), `no fixture photos in ${orientation} (set OMBRIEL_SHARED)`],
);

let temp;
let address;
let context;
let page;
let photoFolder;

function quality(score) {
  return { version: 1, score, composition: score, light: score, moment: score, confidence: 0.9, eligible: true, reason: `Scored ${score}.` };
}

// Records a completed review with a quality detail straight in the catalog.
function markReviewed(relativePath, score) {
  const text = JSON.stringify({ focus: "sharp", blur_type: "none", reason: "", description: "", keywords: [], subjects: [], quality: quality(score) });
  execFileSync("sqlite3", [
    path.join(temp, "workspace", "library.sqlite3"),
    ".timeout 30000",
    `UPDATE photos SET status = 'complete', stage = 'first', result = '${text}', first_result = '${text}', revision = revision + 1 ` +
      `WHERE relative_path = '${relativePath}';`,
  ]);
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(results, { recursive: true });
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-shots-"));
  photoFolder = path.join(temp, "Shoot");
  fs.mkdirSync(photoFolder);
  for (const name of PHOTOS) fs.copyFileSync(path.join(orientation, name), path.join(photoFolder, name));
  ({ address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser"], WORKBENCH_ADDRESS));
  context = await launchBrowser(path.join(temp, "chromium"));
  page = await firstPage(context);
});

after(() => cleanUp(context, temp));

test("the Top quality panel finds, explains, compares and clears Perfect Shots", { skip }, async () => {
  await page.goto(address);
  await page.waitForSelector("#shots-panel");
  assert.match(await page.textContent("#shots-status"), /Choose a library/);

  await page.fill("#folder-path", photoFolder);
  await page.click("#folder-add");
  await page.waitForFunction((count) => document.querySelectorAll("#grid .card").length === count, PHOTOS.length);
  for (const name of PHOTOS) markReviewed(name, name === "Landscape_2.jpg" ? 95 : name === "Landscape_5.jpg" ? 90 : 50);
  // The reviews reach the panel with the next state.
  await page.waitForFunction(() => !document.getElementById("shots-find").disabled);

  await page.selectOption("#shots-percentage", "10");
  await page.click("#shots-find");
  await page.waitForSelector("#shots-picks .shot");
  assert.equal(await page.textContent("#shots-message"),
    "Selected 1 of up to 1 Top quality photos from 10 unique completed reviews.");
  const pick = await page.textContent("#shots-picks .shot");
  assert.match(pick, /Landscape_2\.jpg · 95\/100/);
  assert.match(pick, /Scored 95\./);
  assert.match(pick, /Scene: 2 eligible frames/);
  // The star in the grid.
  await page.waitForFunction(() => document.querySelector('#grid .card[data-path="Landscape_2.jpg"] .star') !== null);
  await page.screenshot({ path: path.join(results, "shots-01-picked.png") });

  // The alternative side by side with the pick.
  await page.click("#shots-picks .alternatives button");
  await page.waitForFunction(() => document.querySelectorAll("#shots-compare img").length === 2);
  assert.match(await page.textContent("#shots-compare"), /Pick: Landscape_2\.jpg.*Alternative: Landscape_5\.jpg/s);
  await page.screenshot({ path: path.join(results, "shots-02-compare.png") });

  await page.click("#shots-clear");
  await page.waitForFunction(() => /shortlist was cleared/.test(document.getElementById("notice-text").textContent));
  await page.waitForFunction(() => document.querySelector("#shots-picks") === null);
  await page.waitForFunction(() => document.querySelector("#grid .star") === null);
});
