// What the browser tests share: the programs under test, started and stopped, and Debian's
// Chromium driven through playwright-core.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const bin = process.env.OMBRIEL_BIN || path.join(here, "..", "..", "build", "bin");
export const shared = process.env.OMBRIEL_SHARED || path.join(here, "..", "..", "..", "shared");
export const chromiumPath = process.env.OMBRIEL_CHROMIUM || "/usr/bin/chromium";
export const results = path.join(here, "test-results");

const started = [];

// Starts `program` from the build's bin folder, with `env` added to this process's environment,
// and resolves with the child and the first match of `pattern` in what it prints (its address);
// rejects when it ends or prints none in a minute. The program is killed when this process ends,
// also when it is killed from outside: setpriv arms the parent-death signal, and the shell it
// runs starts the program only if this process is still its parent, as a parent that died
// before the signal was armed would leave it running.
export function startProgram(program, args, pattern, env = {}) {
  return new Promise((resolve, reject) => {
    const bound = ["--pdeathsig", "KILL", "--", "/bin/sh", "-c", 'test "$PPID" = "$0" && exec "$@"',
      String(process.pid), path.join(bin, program), ...args];
    const child = spawn("setpriv", bound, {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, ...env },
    });
    started.push(child);
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error(`${program} printed no address: ${err}`)), 60000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const found = out.match(pattern);
      if (found) {
        clearTimeout(timer);
        resolve({ child, address: found[0] });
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

export const SERVICE_ADDRESS = /http:\/\/127\.0\.0\.1:\d+/;
export const WORKBENCH_ADDRESS = /http:\/\/127\.0\.0\.1:\d+\/#[A-Za-z0-9_-]+/;

// Ends every program started here with SIGTERM and waits for each.
export async function stopPrograms() {
  for (const child of started.splice(0)) {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await ended;
    }
  }
}

// A headless Chromium with its own profile folder, quiet about the network.
export function launchBrowser(profile, viewport = { width: 1400, height: 900 }) {
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport,
  });
}

// Why a browser test file cannot run here, or false: the companion and Chromium first, then each
// of `needs` ([a path, what its absence means]) in turn.
export function skipUnless(...needs) {
  const missing = [
    [path.join(bin, "ombriel"), `no companion program in ${bin}`],
    [chromiumPath, `no Chromium at ${chromiumPath}`],
    ...needs,
  ].find(([file]) => !fs.existsSync(file));
  return missing ? missing[1] : false;
}

// The browser's first page, on which any uncaught script error fails the test.
export async function firstPage(context) {
  const page = context.pages()[0] || (await context.newPage());
  page.on("pageerror", (error) => assert.fail(`The page threw: ${error.message}`));
  return page;
}

// Ends what a test file started: its browser, every program and its temporary folder.
export async function cleanUp(context, temp) {
  if (context) await context.close();
  await stopPrograms();
  if (temp) fs.rmSync(temp, { recursive: true, force: true });
}
