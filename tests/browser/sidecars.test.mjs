// The in-place sidecar panel in real Chromium against the real companion: nothing is written
// until WRITE is typed; then every sidecar's outcome is listed with the workspace folder that
// keeps the backups, and the backup holds the old sidecar's bytes exactly.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  cleanUp, firstPage, launchBrowser, results, shared, skipUnless, startProgram, WORKBENCH_ADDRESS,
} from "./programs.mjs";

const fixtures = path.join(shared, "fixtures");
const FILES = [["xmp/IMG_5910.jpg", "IMG_5910.jpg"], ["xmp/IMG_5910.xmp", "IMG_5910.xmp"], ["photos/hopper.jpg", "hopper.jpg"]];
const VERDICT = {
  focus: "sharp", blur_type: "none", reason: "Eyes are crisp.", model: "vision-7", prompt_version: "p-3",
  assessed_at: "2025-03-14T09:26:53Z", subjects: [], keywords: ["squirrel"],
};

const skip = skipUnless(
  [path.join(fixtures, "xmp", "IMG_5910.xmp"), `no fixture sidecars in ${fixtures} (set OMBRIEL_SHARED)`],
);

let temp;
let address;
let context;
let page;
let library;

// Marks every photo of the catalog reviewed, as a finished review would.
function markAllReviewed() {
  const result = JSON.stringify(VERDICT).replaceAll("'", "''");
  execFileSync("sqlite3", [
    path.join(temp, "workspace", "library.sqlite3"),
    ".timeout 30000",
    `UPDATE photos SET status = 'complete', result = '${result}', first_result = '${result}', revision = revision + 1;`,
  ]);
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(results, { recursive: true });
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-sidecars-"));
  library = path.join(temp, "Shoot");
  fs.mkdirSync(library);
  for (const [source, target] of FILES) fs.copyFileSync(path.join(fixtures, source), path.join(library, target));
  ({ address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser"], WORKBENCH_ADDRESS,
    { HOME: temp, DBUS_SESSION_BUS_ADDRESS: "" }));
  context = await launchBrowser(path.join(temp, "chromium"));
  page = await firstPage(context);
});

after(() => cleanUp(context, temp));

test("verdicts are written beside the photos only after WRITE, with their backups shown", { skip }, async () => {
  const original = fs.readFileSync(path.join(library, "IMG_5910.xmp"));
  await page.goto(address);
  await page.fill("#folder-path", library);
  await page.click("#folder-add");
  await page.waitForFunction(() => document.querySelectorAll("#grid .card").length === 2);
  markAllReviewed();

  await page.fill("#sidecars-confirmation", "write");
  await page.click("#sidecars-run");
  await page.waitForSelector("#notice:not([hidden])");
  assert.equal(await page.textContent("#notice-text"), "Type WRITE to confirm changing the sidecars beside your photos.");
  assert.deepEqual(fs.readFileSync(path.join(library, "IMG_5910.xmp")), original);
  assert.equal(fs.existsSync(path.join(library, "hopper.xmp")), false);

  await page.fill("#sidecars-confirmation", "WRITE");
  await page.click("#sidecars-run");
  await page.waitForSelector("#sidecars-summary");
  assert.equal(await page.textContent("#sidecars-summary"), "2 sidecars written.");
  const lines = await page.$$eval("#sidecars-outcomes li", (items) => items.map((item) => item.textContent));
  assert.deepEqual(lines.toSorted(), [
    `IMG_5910.xmp: updated, old version kept as IMG_5910.xmp.${crypto.createHash("sha256").update(original).digest("hex")}.bak`,
    "hopper.xmp: created",
  ]);
  const backups = await page.textContent("#sidecars-backups");
  assert.ok(backups.startsWith(fs.realpathSync(path.join(temp, "workspace", "sidecar-backups"))), backups);
  assert.equal(await page.inputValue("#sidecars-confirmation"), "");
  assert.equal(await page.isHidden("#notice"), true);
  assert.match(fs.readFileSync(path.join(library, "IMG_5910.xmp"), "utf8"), /<vtl:focus>sharp<\/vtl:focus>/);
  const [backup] = fs.readdirSync(backups);
  assert.deepEqual(fs.readFileSync(path.join(backups, backup)), original);
  await page.screenshot({ path: path.join(results, "sidecars-01-written.png") });
});
