// The account connection in real Chromium: the workbench shows a code and a link, the user
// confirms it on the local review service's own page, the workbench sees the account and its
// credits, then disconnects.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.env.OMBRIEL_BIN || path.join(here, "..", "..", "build", "bin");
const chromiumPath = process.env.OMBRIEL_CHROMIUM || "/usr/bin/chromium";

const missing = [
  [fs.existsSync(path.join(bin, "ombriel")), `no companion program in ${bin}`],
  [fs.existsSync(path.join(bin, "ombriel-service")), `no ombriel-service in ${bin}`],
  [fs.existsSync(chromiumPath), `no Chromium at ${chromiumPath}`],
].find(([present]) => !present);
const skip = missing ? missing[1] : false;

let temp;
let children = [];
let context;

// Starts a program and resolves with the first match of `pattern` in what it prints.
function start(program, args, pattern) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(bin, program), args, { stdio: ["ignore", "pipe", "pipe"] });
    children.push(child);
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error(`${program} printed no address: ${err}`)), 60000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const found = out.match(pattern);
      if (found) {
        clearTimeout(timer);
        resolve(found[0]);
      }
    });
    child.stderr.on("data", (chunk) => {
      err += chunk;
    });
    child.on("exit", (status) => {
      clearTimeout(timer);
      reject(new Error(`${program} ended with status ${status}: ${err}`));
    });
  });
}

before(async () => {
  if (skip) return;
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-account-"));
  const service = await start("ombriel-service", ["--port", "0", "--state", path.join(temp, "service.json")],
    /http:\/\/127\.0\.0\.1:\d+/);
  const address = await start("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser", "--service", service],
    /http:\/\/127\.0\.0\.1:\d+\/#[A-Za-z0-9_-]+/);
  context = await chromium.launchPersistentContext(path.join(temp, "chromium"), {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  const page = context.pages()[0] || (await context.newPage());
  page.on("pageerror", (error) => assert.fail(`The page threw: ${error.message}`));
  await page.goto(address);
});

after(async () => {
  if (context) await context.close();
  for (const child of children) {
    if (child.exitCode === null) {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await ended;
    }
  }
  if (temp) fs.rmSync(temp, { recursive: true, force: true });
});

test("the workbench connects an account through the service's page and disconnects", { skip }, async () => {
  const page = context.pages()[0];
  await page.click("#account-connect");
  const code = (await page.textContent("#account-code")).trim();
  assert.match(code, /^[A-Z]{4}-[A-Z]{4}$/);

  // The user follows the link, sees the same code on the service's page and confirms it.
  const [confirmPage] = await Promise.all([context.waitForEvent("page"), page.click("#account-link")]);
  await confirmPage.waitForLoadState();
  assert.ok((await confirmPage.textContent("body")).includes(code));
  await Promise.all([confirmPage.waitForNavigation(), confirmPage.click("button[type=submit]")]);
  assert.ok((await confirmPage.textContent("h1")).includes("Connected"));
  await confirmPage.close();

  // The workbench polls at the service's interval and then shows the account.
  await page.waitForSelector("#account-email", { timeout: 20000 });
  assert.equal(await page.textContent("#account-email"), "photographer@localhost");
  assert.match(await page.textContent("#account-credits"), /^100 credits/);

  await page.click("#account-disconnect");
  await page.waitForSelector("#account-connect");
});
