// Stacks in real Chromium against the real companion: a folder whose first three photos were
// taken a second apart (one burst) and two more much later; stacking bursts shows the three as
// one card with its count, which opens to show the frames and folds them away again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { cleanUp, firstPage, launchBrowser, results, shared, skipUnless, startProgram, WORKBENCH_ADDRESS } from "./programs.mjs";

const orientation = path.join(shared, "fixtures", "orientation");
// Name, seconds after the first frame.
const PHOTOS = [["Landscape_1.jpg", 0], ["Landscape_2.jpg", 1], ["Landscape_3.jpg", 2], ["Portrait_1.jpg", 600], ["Portrait_2.jpg", 1200]];

const skip = skipUnless(
  [path.join(orientation, "Landscape_1.jpg"), `no fixture photos in ${orientation} (set OMBRIEL_SHARED)`],
);

let temp;
let address;
let context;
let page;
let photoFolder;

before(async () => {
  if (skip) return;
  fs.mkdirSync(results, { recursive: true });
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-stacks-"));
  photoFolder = path.join(temp, "Shoot");
  fs.mkdirSync(photoFolder);
  const start = Math.floor(Date.now() / 1000) - 7200;
  for (const [name, seconds] of PHOTOS) {
    const file = path.join(photoFolder, name);
    fs.copyFileSync(path.join(orientation, name), file);
    fs.utimesSync(file, start + seconds, start + seconds);
  }
  ({ address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser"], WORKBENCH_ADDRESS));
  context = await launchBrowser(path.join(temp, "chromium"));
  page = await firstPage(context);
});

after(() => cleanUp(context, temp));

function visibleCards() {
  return page.$$eval("#grid .card", (cards) => cards.filter((card) => !card.hidden).map((card) => card.dataset.path));
}

test("a burst stacks behind one card that opens to show its frames", { skip }, async () => {
  await page.goto(address);
  await page.fill("#folder-path", photoFolder);
  await page.click("#folder-add");
  await page.waitForFunction((count) => document.querySelectorAll("#grid .card").length === count, PHOTOS.length);

  await page.selectOption("#search-stack", "burst");
  await page.waitForSelector("#grid .card.stack");
  assert.deepEqual(await visibleCards(), ["Landscape_1.jpg", "Portrait_1.jpg", "Portrait_2.jpg"]);
  const count = page.locator("#grid .card.stack .stack-count");
  assert.equal((await count.textContent()).trim(), "▸ 3 frames");
  assert.equal(await count.getAttribute("aria-expanded"), "false");
  await page.screenshot({ path: path.join(results, "stacks-01-closed.png") });

  await count.click();
  await page.waitForFunction(() => document.querySelectorAll("#grid .card.in-stack:not([hidden])").length === 2);
  assert.deepEqual(await visibleCards(), PHOTOS.map(([name]) => name));
  assert.equal(await page.getAttribute("#grid .card.stack .stack-count", "aria-expanded"), "true");
  assert.equal(await page.isVisible("#detail"), false, "opening a stack does not open the photo");
  await page.screenshot({ path: path.join(results, "stacks-02-open.png") });

  await page.click("#grid .card.stack .stack-count");
  await page.waitForFunction(() => document.querySelectorAll("#grid .card.in-stack:not([hidden])").length === 0);
  await page.selectOption("#search-stack", "");
  await page.waitForFunction(() => document.querySelector("#grid .card.stack") === null);
  assert.equal((await visibleCards()).length, PHOTOS.length);
});

// The header's parts, each as its box: the brand, every control of the search form and the
// connection line.
function headerBoxes() {
  return page.$$eval(".topbar .brand, #search > *, #connection", (elements) => elements.map((element) => {
    const box = element.getBoundingClientRect();
    return { name: element.id || element.className, left: box.left, right: box.right, top: box.top, bottom: box.bottom };
  }));
}

test("the header holds on a narrow window: nothing overlaps or leaves the window", { skip }, async () => {
  for (const width of [800, 1024]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(address);
    await page.waitForFunction(() => document.querySelector("#connection").textContent.startsWith("Library: "));
    const boxes = await headerBoxes();
    for (const [i, a] of boxes.entries()) {
      assert.ok(a.right > a.left && a.left >= 0 && a.right <= width, `${a.name} lies within ${width}px`);
      for (const b of boxes.slice(i + 1)) {
        const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
        assert.ok(apart, `${a.name} and ${b.name} overlap at ${width}px`);
      }
    }
    const [bar, layout] = await page.$$eval(".topbar, .layout", (elements) => elements.map((element) => element.getBoundingClientRect().toJSON()));
    assert.ok(layout.top >= bar.bottom - 0.5, `the page starts below the header at ${width}px`);
    assert.ok(layout.bottom <= 900 + 0.5, `the page ends inside the window at ${width}px`);
    await page.screenshot({ path: path.join(results, `stacks-header-${width}.png`) });
  }
});
