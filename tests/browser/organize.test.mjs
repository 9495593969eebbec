// The organize panel in real Chromium against the real companion: a dry run shows every
// destination, the button naming the action carries it out, and the outcome lists each file
// step; then the same photos go to the real freedesktop trash, kept inside the test's folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  cleanUp, firstPage, launchBrowser, results, shared, skipUnless, startProgram, WORKBENCH_ADDRESS,
} from "./programs.mjs";

const fixtures = path.join(shared, "fixtures");
const PHOTOS = [["photos/hopper.jpg", "Day/hopper.jpg"], ["photos/camera.png", "camera.png"]];

const skip = skipUnless(
  [path.join(fixtures, "photos", "hopper.jpg"), `no fixture photos in ${fixtures} (set OMBRIEL_SHARED)`],
);

let temp;
let address;
let context;
let page;
let library;

// Marks every photo of the catalog reviewed as sharp, as a finished review would.
function markAllSharp() {
  execFileSync("sqlite3", [
    path.join(temp, "workspace", "library.sqlite3"),
    ".timeout 30000",
    `UPDATE photos SET status = 'complete', result = '{"focus":"sharp"}', revision = revision + 1;`,
  ]);
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(results, { recursive: true });
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-organize-"));
  library = path.join(temp, "Shoot");
  for (const [source, target] of PHOTOS) {
    fs.mkdirSync(path.dirname(path.join(library, target)), { recursive: true });
    fs.copyFileSync(path.join(fixtures, source), path.join(library, target));
  }
  ({ address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser"], WORKBENCH_ADDRESS,
    { HOME: temp, XDG_DATA_HOME: path.join(temp, "data"), DBUS_SESSION_BUS_ADDRESS: "" }));
  context = await launchBrowser(path.join(temp, "chromium"));
  page = await firstPage(context);
});

after(() => cleanUp(context, temp));

test("the organize panel copies after a dry run, then sends the originals to the trash", { skip }, async () => {
  await page.goto(address);
  await page.fill("#folder-path", library);
  await page.click("#folder-add");
  await page.waitForFunction((count) => document.querySelectorAll("#grid .card").length === count, PHOTOS.length);
  markAllSharp();

  const destination = path.join(temp, "Sorted");
  await page.selectOption("#organize-action", "COPY");
  await page.fill("#organize-destination", destination);
  await page.click("#organize-dry-run");
  await page.waitForSelector("#organize-summary");
  assert.match(await page.textContent("#organize-summary"), /^2 photos · 2 files · .* → .*Sorted$/);
  assert.match(await page.textContent("#organize-entries"), /Day\/hopper\.jpg → .*Sorted\/Sharp\/Day\/hopper\.jpg/);
  assert.equal(await page.textContent("#organize-confirm"), "Copy 2 files");
  assert.equal(fs.existsSync(destination), false);
  await page.screenshot({ path: path.join(results, "organize-01-dry-run.png") });

  await page.click("#organize-confirm");
  await page.waitForSelector("#organize-outcome");
  assert.equal(await page.textContent("#organize-outcome"), "Done: 2 file steps.");
  assert.match(await page.textContent("#organize-steps"), /copied to/);
  assert.deepEqual(fs.readFileSync(path.join(destination, "Sharp", "Day", "hopper.jpg")),
    fs.readFileSync(path.join(library, "Day", "hopper.jpg")));

  await page.selectOption("#organize-action", "TRASH");
  assert.equal(await page.isHidden("#organize-destination"), true);
  await page.click("#organize-dry-run");
  await page.waitForSelector("#organize-confirm");
  assert.equal(await page.textContent("#organize-confirm"), "Trash 2 files");
  await page.click("#organize-confirm");
  await page.waitForSelector("#organize-outcome");
  assert.match(await page.textContent("#organize-steps"), /original sent to the system trash/);
  assert.equal(fs.existsSync(path.join(library, "camera.png")), false);
  assert.equal(fs.existsSync(path.join(temp, "data", "Trash", "files", "camera.png")), true);
  await page.screenshot({ path: path.join(results, "organize-02-trashed.png") });
});
