// The grid as one continuous list in real Chromium against the real companion: a shoot larger
// than the list route's page scrolls as one list with cards only around the view, reads its
// photos as the view comes near them, lets the keyboard and the open photo walk across the
// list's pages, keeps the card size the photographer chose, and asks for the thumbnails on
// screen before those around them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  cleanUp, firstPage, launchBrowser, results, shared, skipUnless, startProgram, WORKBENCH_ADDRESS,
} from "./programs.mjs";

const fixtures = path.join(shared, "fixtures");
// More than two of the list route's pages of 100.
const COUNT = 230;
const name = (index) => `IMG_${String(index + 1).padStart(4, "0")}.jpg`;

const skip = skipUnless(
  [path.join(fixtures, "photos", "hopper.jpg"), `no fixture photos in ${fixtures} (set OMBRIEL_SHARED)`],
);

let temp;
let address;
let context;
let page;

before(async () => {
  if (skip) return;
  fs.mkdirSync(results, { recursive: true });
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-grid-"));
  fs.mkdirSync(path.join(temp, "Shoot"));
  const bytes = fs.readFileSync(path.join(fixtures, "photos", "hopper.jpg"));
  for (let index = 0; index < COUNT; index += 1) {
    // Bytes after the image's end make each copy its own photo and still decode.
    fs.writeFileSync(path.join(temp, "Shoot", name(index)), Buffer.concat([bytes, Buffer.from(String(index))]));
  }
  ({ address } = await startProgram("ombriel", ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser"],
    WORKBENCH_ADDRESS, { DISPLAY: "", WAYLAND_DISPLAY: "" }));
  context = await launchBrowser(path.join(temp, "chromium"));
  page = await firstPage(context);
});

after(() => cleanUp(context, temp));

const current = () => page.evaluate(() => document.activeElement.dataset.path);

test("the grid lists a whole shoot without pages and reads it as the view comes near", { skip }, async () => {
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById("connection").textContent.startsWith("Library:"));
  await page.fill("#folder-path", path.join(temp, "Shoot"));
  await page.press("#folder-path", "Enter");
  await page.waitForFunction((count) => document.getElementById("results-summary").textContent === `${count} photos`, COUNT);

  // Cards only around the view, in a grid as tall as the whole list.
  await page.waitForSelector(`#grid .card[data-path="${name(0)}"] .thumb img`);
  const made = await page.locator("#grid .card").count();
  assert.ok(made >= 1 && made < COUNT, `cards made before any scrolling: ${made}`);
  const heights = await page.evaluate(() => {
    const grid = document.getElementById("grid");
    return { grid: grid.scrollHeight, view: grid.closest(".content").clientHeight };
  });
  assert.ok(heights.grid > 3 * heights.view, `the grid keeps the list's height: ${JSON.stringify(heights)}`);

  // End takes the keyboard to the last photo, reading its page, and its thumbnail comes.
  await page.focus("#search-text");
  await page.keyboard.press("ArrowDown");
  assert.equal(await current(), name(0));
  await page.keyboard.press("End");
  await page.waitForFunction((last) => document.activeElement.dataset.path === last, name(COUNT - 1));
  await page.waitForSelector(`#grid .card[data-path="${name(COUNT - 1)}"] .thumb img`);
  assert.equal(await page.locator(`#grid .card[data-path="${name(0)}"]`).count(), 0, "the first cards went");
  assert.ok(await page.locator("#grid .card").count() < COUNT);
  // PageUp moves a screenful back, still in order.
  await page.keyboard.press("PageUp");
  await page.waitForFunction(() => document.activeElement.dataset.path !== undefined);
  const screenful = COUNT - 1 - Number(await page.evaluate(() => document.activeElement.dataset.index));
  assert.ok(screenful >= 1, `PageUp moved ${screenful} cards`);
  assert.equal(await current(), name(COUNT - 1 - screenful));

  // The open photo walks on past the end of a page of the list, and back.
  await page.keyboard.press("Home");
  await page.waitForFunction((want) => document.activeElement.dataset.path === want, name(0));
  await page.evaluate(() => { document.querySelector(".content").scrollTop = 0; });
  await page.waitForSelector(`#grid .card[data-path="${name(0)}"] .thumb img`);
  for (let step = 0; step < 99; step += 1) await page.keyboard.press("ArrowRight");
  await page.waitForFunction((want) => document.activeElement.dataset.path === want, name(99));
  await page.keyboard.press("Enter");
  await page.waitForFunction((want) => document.getElementById("detail-title").textContent === want, name(99));
  await page.keyboard.press("ArrowRight");
  await page.waitForFunction((want) => document.getElementById("detail-title").textContent === want, name(100));
  await page.keyboard.press("ArrowLeft");
  await page.waitForFunction((want) => document.getElementById("detail-title").textContent === want, name(99));
  await page.keyboard.press("Escape");
  assert.equal(await current(), name(99));

  // A larger card size gives fewer columns, and is kept across a reload.
  const columns = () => page.evaluate(() => getComputedStyle(document.getElementById("grid")).gridTemplateColumns.split(" ").length);
  const before = await columns();
  await page.locator("#card-size").fill("320");
  const after = await columns();
  assert.ok(after < before, `columns ${before} → ${after}`);
  await page.reload();
  await page.waitForFunction((count) => document.getElementById("results-summary").textContent === `${count} photos`, COUNT);
  assert.equal(await page.inputValue("#card-size"), "320");
  assert.equal(await columns(), after);
});

test("the thumbnails on screen come before those around them", { skip }, async () => {
  // Each thumbnail asked for: whether its card is on screen, and how many cards on screen then
  // still lack their thumbnail.
  await page.addInitScript(() => {
    window.thumbnailAsks = [];
    const fetchNow = window.fetch;
    window.fetch = (resource, init) => {
      const found = String(resource).match(/\/api\/photo\/([0-9a-f]{64})\/thumbnail/);
      if (found) {
        const view = document.querySelector(".content").getBoundingClientRect();
        const onScreen = (card) => {
          const box = card.getBoundingClientRect();
          return box.bottom > view.top && box.top < view.bottom;
        };
        const cards = Array.from(document.querySelectorAll("#grid .card[data-id]"));
        window.thumbnailAsks.push({
          onScreen: onScreen(cards.find((card) => card.dataset.id === found[1])),
          waiting: cards.filter((card) => onScreen(card) && !card.querySelector(".thumb img")).length,
        });
      }
      return fetchNow(resource, init);
    };
  });
  await page.reload();
  await page.waitForFunction((count) => document.getElementById("results-summary").textContent === `${count} photos`, COUNT);
  await page.waitForFunction(() => {
    const view = document.querySelector(".content").getBoundingClientRect();
    const cards = Array.from(document.querySelectorAll("#grid .card[data-id]"));
    const shown = (card) => card.querySelector(".thumb img");
    const [on, off] = [[], []];
    for (const card of cards) {
      const box = card.getBoundingClientRect();
      (box.bottom > view.top && box.top < view.bottom ? on : off).push(card);
    }
    return on.length > 4 && on.every(shown) && off.some(shown);
  });
  const asks = await page.evaluate(() => window.thumbnailAsks);
  const around = asks.filter((ask) => !ask.onScreen);
  assert.ok(asks.filter((ask) => ask.onScreen).length > 4, JSON.stringify(asks));
  assert.ok(around.length > 0, "the cards around the view get their thumbnails too");
  assert.deepEqual(around.filter((ask) => ask.waiting > 0), [], "a card off screen was asked for while cards on screen waited");
});
