// The sidebar's libraries and status counts, which choose what the grid lists, and the folder
// form that adds or rescans a photo folder, typed or chosen in the system's dialog, while
// showing the hashing progress.
import { api } from "./api.js";
import { isDetailOpen } from "./detail.js";
import { $, el, showUnlessSame } from "./dom.js";
import { loadEvents, vanishedText } from "./events.js";
import { changeFilter, listFilter, listedRevision, loadPhotos } from "./grid.js";
import { clearNotice, notify, report } from "./notice.js";
import { browse } from "./picker.js";
import { invalidatedText } from "./sidecars.js";
import { currentState, onState, refreshState } from "./state.js";
import { STATUS_ORDER, STATUS_WORDS, formatBytes, quantity } from "./words.js";

let scanning = false;
const RELOAD_DURING_REVIEW_MS = 15000;
let lastReload = 0;

// Whether a folder is being scanned (its answer not yet in).
export function isScanning() {
  return scanning;
}

// The sample library's folder is made by the companion under this name (with a random suffix).
function isSampleLibrary(name) {
  return name.startsWith("Ombriel sample photos ");
}

function libraryItem(id, name, reviewed, photos, selected, root) {
  const item = el(
    "li",
    { class: selected ? "selected" : "", title: root || "", dataset: { library: id } },
    el("span", { class: "name" }, name),
    ...(isSampleLibrary(name) ? [el("span", { class: "sample-tag", title: "Drawn illustrations with example results, made for a tour" }, "Sample")] : []),
    el("span", { class: "count", title: `${reviewed} of ${photos} photos reviewed` }, `${reviewed}/${photos}`),
  );
  if (root) {
    const rescan = el("button", { type: "button", class: "quiet rescan", title: `Rescan ${root}`, ariaLabel: `Rescan ${name}` }, "↻");
    rescan.addEventListener("click", (event) => {
      event.stopPropagation();
      scanFolder(root);
    });
    item.append(rescan);
  }
  item.addEventListener("click", () => chooseLibrary(id));
  return item;
}

function chooseLibrary(id) {
  changeFilter({ library: id });
  if (currentState()) renderLibraries(currentState());
  loadPhotos();
}

function renderLibraries(state) {
  const chosen = listFilter().library;
  const libraries = state.libraries || [];
  const total = libraries.reduce((sum, library) => sum + (library.photos || 0), 0);
  const reviewed = libraries.reduce((sum, library) => sum + (library.reviewed || 0), 0);
  showUnlessSame($("libraries"), JSON.stringify([chosen, libraries]), () => [
    libraryItem("", "All photos", reviewed, total, chosen === "", ""),
    ...libraries.map((library) =>
      libraryItem(library.id, library.name, library.reviewed, library.photos, chosen === library.id, library.root),
    ),
  ]);
}

function renderCounts(state) {
  const chosen = listFilter().status;
  const counts = state.counts || {};
  const items = [
    el("li", { class: chosen === "" ? "selected" : "", dataset: { status: "" } }, el("span", { class: "dot" }), "Any status"),
  ];
  for (const status of STATUS_ORDER) {
    if (!counts[status]) continue;
    items.push(
      el(
        "li",
        { class: chosen === status ? "selected" : "", dataset: { status } },
        el("span", { class: `dot ${status === "complete" ? "sharp" : status === "error" ? "missed_focus" : ""}` }),
        STATUS_WORDS[status],
        el("span", { class: "count" }, String(counts[status])),
      ),
    );
  }
  $("counts").replaceChildren(...items);
}

function chooseStatus(event) {
  const item = event.target.closest("li");
  if (!item) return;
  changeFilter({ status: item.dataset.status });
  if (currentState()) renderCounts(currentState());
  loadPhotos();
}

// Reloads the grid when the catalog changed since its page was read (a scan, reviews finishing).
// While a review runs the catalog changes with every step, so the grid follows it at a calmer
// pace and leaves the processor to the review workers.
function showState(state) {
  renderLibraries(state);
  renderCounts(state);
  const listed = listedRevision();
  if (listed === null || scanning || state.revision === listed || isDetailOpen()) return;
  const reviewing = Boolean(state.queue && state.queue.running);
  if (reviewing && Date.now() - lastReload < RELOAD_DURING_REVIEW_MS) return;
  lastReload = Date.now();
  loadPhotos({ keepCurrent: true });
}

// `progress` is the answer of "/api/scan-progress": photos and bytes found, and how many of
// each have been hashed.
function showProgress(progress) {
  const bar = $("scan-bar");
  const text = $("scan-text");
  if (!progress || !progress.running || !progress.photos) {
    bar.style.width = "4%";
    text.textContent = "Listing photos…";
    return;
  }
  const fraction = progress.bytes ? progress.bytes_hashed / progress.bytes : progress.photos_hashed / progress.photos;
  bar.style.width = `${Math.max(4, Math.round(fraction * 100))}%`;
  text.textContent =
    `Checking ${progress.photos_hashed} of ${progress.photos} photos · ` +
    `${formatBytes(progress.bytes_hashed)} of ${formatBytes(progress.bytes)}`;
}

async function scanFolder(path) {
  if (scanning) return;
  const folder = String(path || "").trim();
  if (!folder) {
    notify("Choose a folder first.");
    $("folder-path").focus();
    return;
  }
  scanning = true;
  clearNotice();
  $("folder-add").disabled = true;
  $("scan").hidden = false;
  showProgress(null);
  let polling = true;
  const poll = async () => {
    while (polling) {
      try {
        const progress = await api("/api/scan-progress");
        if (polling) showProgress(progress);
      } catch {
        // Progress is a courtesy; the scan's own answer tells how it ended.
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  };
  poll();
  try {
    const summary = await api("/api/folder", { path: folder });
    notify(
      `${summary.name}: ${quantity(summary.photos, "photo")} found, ${summary.new} new, ${summary.changed} changed${vanishedText(summary)}.` +
        invalidatedText(summary.sidecars_invalidated),
      "info",
    );
    $("folder-path").value = "";
    changeFilter({ library: summary.id, status: "" });
  } catch (error) {
    report(error);
  } finally {
    polling = false;
    $("scan").hidden = true;
    // Still scanning while the state is read, so that its new revision does not read the list
    // once more (showState) ahead of the fresh read below: the grid would ask for the first
    // screen's thumbnails only after both.
    try {
      await refreshState();
      await Promise.all([loadPhotos(), loadEvents()]);
    } finally {
      scanning = false;
      $("folder-add").disabled = false;
    }
  }
}

// Scans the folder chosen in the system's dialog; the button waits while the dialog is open.
async function browseFolder() {
  const button = $("folder-browse");
  if (button.disabled || scanning) return;
  button.disabled = true;
  try {
    const path = await browse("folder", $("folder-path"));
    if (path) {
      $("folder-path").value = path;
      await scanFolder(path);
    }
  } finally {
    button.disabled = false;
  }
}

// Listens to the sidebar's lists, the folder form and the state.
export function setUpLibrary() {
  $("counts").addEventListener("click", chooseStatus);
  $("folder-browse").addEventListener("click", browseFolder);
  $("folder-form").addEventListener("submit", (event) => {
    event.preventDefault();
    scanFolder($("folder-path").value);
  });
  onState(showState);
}
