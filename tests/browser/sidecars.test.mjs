// The sidecar panels in real Chromium against the real companion. In place: nothing is written
// until WRITE is typed; then every sidecar's outcome is listed with the workspace folder that
// keeps the backups, and the backup holds the old sidecar's bytes exactly. Export: the copies
// carry the photographer's marks, and "Open folder" hands the export folder to the desktop's
// file manager, here a throwaway XDG desktop whose folder handler records the folder it gets
// (GIO passes the folder's file:// URI on to a "%u" handler as its local path).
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
let opened;

// A desktop in `home` whose default handler of folders appends each folder it gets to `opened`.
function recordingDesktop(home) {
  const script = path.join(home, "record-folder.sh");
  fs.mkdirSync(path.join(home, "data", "applications"), { recursive: true });
  fs.mkdirSync(path.join(home, "config"), { recursive: true });
  fs.mkdirSync(path.join(home, "empty"), { recursive: true });
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o700 });
  fs.writeFileSync(path.join(home, "data", "applications", "ombriel-test-recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=inode/directory;\n`);
  fs.writeFileSync(path.join(home, "config", "mimeapps.list"),
    "[Default Applications]\ninode/directory=ombriel-test-recorder.desktop\n");
  return {
    XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_DIRS: path.join(home, "empty"), XDG_CONFIG_DIRS: path.join(home, "empty"), XDG_CURRENT_DESKTOP: "",
  };
}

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
  opened = path.join(temp, "opened.txt");
  ({ address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser"], WORKBENCH_ADDRESS,
    { HOME: temp, DBUS_SESSION_BUS_ADDRESS: "", ...recordingDesktop(path.join(temp, "desktop")) }));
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

test("an export carries the marks, lists its files and opens its folder in the file manager", { skip }, async () => {
  await page.goto(address);
  await page.waitForFunction(() => document.querySelectorAll("#grid .card").length === 2);
  markAllReviewed();
  execFileSync("sqlite3", [
    path.join(temp, "workspace", "library.sqlite3"),
    ".timeout 30000",
    "INSERT OR REPLACE INTO photo_marks (photo_id, flag, rating, label, marked) "
      + "SELECT id, 'reject', 4, 'blue', '2025-01-01T00:00:00+00:00' FROM photos WHERE relative_path = 'IMG_5910.jpg';",
  ]);
  const exports = path.join(temp, "Exports");
  await page.fill("#export-destination", exports);
  await page.selectOption("#export-profile", "standard");
  await page.click("#export-run");
  await page.waitForSelector("#export-summary");
  assert.equal(await page.textContent("#export-summary"), "2 photos exported, 6 files written.");
  const directory = await page.textContent("#export-directory");
  assert.equal(path.dirname(directory), fs.realpathSync(exports));
  const copy = fs.readFileSync(path.join(directory, "xmp", "IMG_5910.xmp"), "utf8");
  assert.match(copy, /<xmp:Rating>-1<\/xmp:Rating>/);
  assert.match(copy, /<xmp:Label>Blue<\/xmp:Label>/);
  assert.equal(fs.existsSync(opened), false);

  await page.click("#export-open");
  const deadline = Date.now() + 30000;
  while (!fs.existsSync(opened) && Date.now() < deadline) await new Promise((done) => setTimeout(done, 50));
  assert.equal(fs.readFileSync(opened, "utf8"), `${directory}\n`);
  assert.equal(await page.isHidden("#notice"), true);
  await page.screenshot({ path: path.join(results, "sidecars-02-export-opened.png") });
});
